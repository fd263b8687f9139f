// A station host's output lines.
#include "apps/qvhub/station/host_output.h"

#include <arpa/inet.h>

#include <cstdio>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/guid.h>
#include "apps/qvhub/common/event_text.h"
#include "apps/qvhub/common/event_time.h"
#include "apps/qvhub/common/json_text.h"
#include "apps/qvhub/common/record_json.h"
#include "apps/qvhub/station/admission_report.h"

using nlohmann::ordered_json;

namespace {

// Room for an owner event with a record of short texts, so that its line grows no more.
constexpr std::size_t kOwnerRecordLineBytes = 1536;

const char* LinkKindName(HubLinkKind kind) {
  switch (kind) {
    case HubLinkKind::kStation:
      return "station";
    case HubLinkKind::kMainServer:
      return "main";
    case HubLinkKind::kBackupServer:
      return "backup";
  }
  return "station";
}

const char* LinkInfoKindName(LinkInfoKind kind) {
  switch (kind) {
    case LinkInfoKind::kRegistered:
      return "registered";
    case LinkInfoKind::kNotRegistered:
      return "not-registered";
    case LinkInfoKind::kDisconnected:
      return "disconnected";
    case LinkInfoKind::kProbeFailed:
      return "probe-failed";
    case LinkInfoKind::kSendFailed:
      return "send-failed";
  }
  return "disconnected";
}

// The link's own fields, as the links event names them.
void PutLink(ordered_json* object, const tagSocketLinkInfo& link) {
  (*object)["sock"] = link.sock;
  (*object)["addr"] = FormatIPAddress(link.addr);
  (*object)["port"] = ntohs(link.addr.sin_port);
  (*object)["guidDevice"] = qv::GuidToText(link.guidDevice);
  (*object)["strDeviceName"] = link.strDeviceName;
}

}  // namespace

ordered_json LinksToJson(const HubLinkMonitor& links) {
  ordered_json list = ordered_json::array();
  for (const HubLinkEntry& entry : links) {
    ordered_json object = ordered_json::object();
    PutLink(&object, entry.link);
    object["link"] = LinkKindName(entry.kind);
    object["connectedSince"] = Rfc3339Ms(entry.connectedAtMs);
    object["lastActivity"] = Rfc3339Ms(entry.lastActivityMs);
    object["recordsIn"] = entry.recordsIn;
    object["bytesIn"] = entry.bytesIn;
    object["recordsOut"] = entry.recordsOut;
    object["bytesOut"] = entry.bytesOut;
    object["paused"] = entry.paused;
    list.push_back(std::move(object));
  }
  return list;
}

ordered_json HostOutput::Event(const char* name) {
  return ordered_json{{"event", name}, {"ts", Rfc3339Now()}};
}

void HostOutput::PrintLocked(const ordered_json& event) {
  PrintLineLocked(DumpEvent(event), json_ ? std::string() : ReadableEvent(event));
}

void HostOutput::PrintLineLocked(const std::string& json, const std::string& readable) {
  if (stdout_) stdout_->Line(json_ ? json : readable);
  if (watchSink_) watchSink_(json);
}

void HostOutput::Print(const ordered_json& event) {
  std::lock_guard lock(mutex_);
  PrintLocked(event);
}

void HostOutput::Answer(const ordered_json& event) {
  std::lock_guard lock(mutex_);
  if (answerSink_) {
    answerSink_(DumpEvent(event));
    return;
  }
  PrintLocked(event);
}

void HostOutput::SetWatchSink(LineSink sink) {
  std::lock_guard lock(mutex_);
  watchSink_ = std::move(sink);
}

void HostOutput::SetAnswerSink(LineSink sink) {
  std::lock_guard lock(mutex_);
  answerSink_ = std::move(sink);
}

void HostOutput::Status(int linkStatus, const std::string& reason, const std::string& hint,
                        const ordered_json& admission) {
  ordered_json event = Event("status");
  event["linkStatus"] = linkStatus;
  if (!reason.empty()) event["reason"] = reason;
  if (!hint.empty()) event["hint"] = hint;
  if (!admission.is_null()) event["admission"] = admission;
  Print(event);
}

void HostOutput::Refused(const HubRefusal& refusal) {
  ordered_json event = Event("refused");
  const ordered_json fields = RefusalFields(refusal);
  for (auto field = fields.begin(); field != fields.end(); ++field)
    event[field.key()] = field.value();
  Print(event);
}

void HostOutput::Owner(unsigned msg, const tagQVELCTaskCmdInfo* record,
                       const std::vector<std::string>* guids,
                       const std::vector<std::string>* names) {
  if (record != nullptr && guids == nullptr) {
    // One per record a station sends: written straight, the bytes Event and DumpEvent give.
    std::string json;
    json.reserve(kOwnerRecordLineBytes);
    json.append(R"({"event":"owner","ts":)");
    json_text::AppendString(&json, Rfc3339Now());
    json.append(R"(,"msg":)");
    json_text::AppendInt(&json, msg);
    json.append(R"(,"record":)");
    const std::size_t recordAt = json.size();
    AppendRecordJson(&json, *record);
    json.push_back('}');
    std::string readable;
    if (!json_) {
      readable = ReadableOwnerHeading(msg) + ": ";
      readable.append(json, recordAt, json.size() - 1 - recordAt);
    }
    std::lock_guard lock(mutex_);
    PrintLineLocked(json, readable);
    return;
  }
  ordered_json event = Event("owner");
  event["msg"] = msg;
  if (record != nullptr) event["record"] = RecordToJson(*record);
  if (guids != nullptr && names != nullptr) {
    event["guids"] = *guids;
    event["names"] = *names;
  }
  Print(event);
}

void HostOutput::LinkInfo(const std::string& text, const LinkInfoSubject* subject) {
  ordered_json event = Event("linkinfo");
  event["text"] = text;
  if (subject != nullptr) {
    event["kind"] = LinkInfoKindName(subject->kind);
    PutLink(&event, subject->link);
  }
  Print(event);
}

void HostOutput::Devices(const std::vector<std::string>& lines) {
  ordered_json event = Event("devices");
  event["lines"] = lines;
  Print(event);
}

void HostOutput::MessageBox(const std::string& caption, const std::string& text) {
  ordered_json event = Event("messagebox");
  event["caption"] = caption;
  event["text"] = text;
  Print(event);
}

void HostOutput::ConsoleAction(const std::string& action, const std::string& command,
                               const std::string& from) {
  ordered_json event = Event("console");
  event["action"] = action;
  event["command"] = command;
  event["from"] = from;
  Print(event);
}

void HostOutput::Links(const HubLinkMonitor& links) {
  ordered_json event = Event("links");
  event["links"] = LinksToJson(links);
  Answer(event);
}

void HostOutput::Station(const ordered_json& fields) {
  ordered_json event = Event("station");
  for (const auto& [key, value] : fields.items())
    event[key] = value;
  Answer(event);
}

void HostOutput::Metrics(const std::string& text) {
  ordered_json event = Event("metrics");
  event["text"] = text;
  Answer(event);
}

void HostOutput::Result(const std::string& command, std::optional<int> value) {
  ordered_json event = Event("result");
  event["command"] = command;
  event["value"] = nullptr;
  if (value) event["value"] = *value;
  Answer(event);
}

void HostOutput::Error(const std::string& text) {
  ordered_json event = Event("error");
  event["text"] = text;
  Answer(event);
}
