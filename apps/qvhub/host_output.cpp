// A station host's output lines.
#include "host_output.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdio>

#include "platform/guid.h"
#include "protocol/identity_text.h"
#include "record_json.h"

using nlohmann::ordered_json;

namespace {

std::string Dump(const ordered_json& value) {
  // Every text put here is UTF-8 already; a stray byte must still not end the program.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

const char* StatusMeaning(int linkStatus) {
  switch (linkStatus) {
    case 0:
      return "nothing linked";
    case 1:
      return "only the backup-server link is up";
    case 2:
      return "only the main-server link is up";
    case 3:
      return "all linked, or listening";
    default:
      return "unknown";
  }
}

const char* OwnerMeaning(unsigned msg) {
  switch (msg) {
    case 9033:
      return "the server answered the station's init";
    case 9034:
      return "a command from the server";
    case 9035:
      return "a message from a station";
    case 9060:
      return "the probe removed stations";
    default:
      return "notification";
  }
}

std::string Joined(const std::vector<std::string>& texts) {
  if (texts.empty()) return "(none)";
  std::string joined;
  for (const std::string& text : texts)
    joined += (joined.empty() ? "" : ", ") + text;
  return joined;
}

// A message box's lines on one line.
std::string OneLine(std::string text) {
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
    text.replace(at, 2, " / ");
  return text;
}

}  // namespace

void HostOutput::Write(const ordered_json& event, const std::string& readable) {
  const std::string line = json_ ? Dump(event) : readable;
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void HostOutput::Status(int linkStatus, const std::string& reason, const std::string& hint) {
  ordered_json event{{"event", "status"}, {"linkStatus", linkStatus}};
  std::string readable = fmt::format("status: {} ({})", linkStatus, StatusMeaning(linkStatus));
  if (!reason.empty()) {
    event["reason"] = reason;
    readable += ": " + reason;
  }
  if (!hint.empty()) {
    event["hint"] = hint;
    readable += "; " + hint;
  }
  Write(event, readable);
}

void HostOutput::Owner(unsigned msg, const tagQVELCTaskCmdInfo* record,
                       const std::vector<std::string>* guids,
                       const std::vector<std::string>* names) {
  ordered_json event{{"event", "owner"}, {"msg", msg}};
  std::string readable = fmt::format("owner {} ({})", msg, OwnerMeaning(msg));
  if (record != nullptr) {
    event["record"] = RecordToJson(*record);
    readable += ": " + Dump(event["record"]);
  }
  if (guids != nullptr && names != nullptr) {
    event["guids"] = *guids;
    event["names"] = *names;
    readable += ": guids " + Joined(*guids) + "; names " + Joined(*names);
  }
  Write(event, readable);
}

void HostOutput::LinkInfo(const std::string& text) {
  Write({{"event", "linkinfo"}, {"text", text}}, "linkinfo: " + text);
}

void HostOutput::Devices(const std::vector<std::string>& lines) {
  Write({{"event", "devices"}, {"lines", lines}}, "devices: " + Joined(lines));
}

void HostOutput::MessageBox(const std::string& caption, const std::string& text) {
  Write({{"event", "messagebox"}, {"caption", caption}, {"text", text}},
        "message box [" + caption + "]: " + OneLine(text));
}

void HostOutput::Links(const std::vector<tagSocketLinkInfo>& links) {
  ordered_json list = ordered_json::array();
  std::string readable = links.empty() ? "links: (none)" : "links:";
  for (const tagSocketLinkInfo& link : links) {
    const std::string addr = FormatIPAddress(link.addr);
    const int port = ntohs(link.addr.sin_port);
    list.push_back({{"sock", link.sock},
                    {"addr", addr},
                    {"port", port},
                    {"guidDevice", GuidToText(link.guidDevice)},
                    {"strDeviceName", link.strDeviceName}});
    readable += fmt::format("\n  socket {}  {}:{}  {}  {}", link.sock, addr, port,
                            GuidToText(link.guidDevice),
                            link.strDeviceName.empty() ? "(not registered)" : link.strDeviceName);
  }
  Write({{"event", "links"}, {"links", std::move(list)}}, readable);
}

void HostOutput::Result(const std::string& command, std::optional<int> value) {
  ordered_json event{{"event", "result"}, {"command", command}, {"value", nullptr}};
  if (value) event["value"] = *value;
  Write(event, value ? fmt::format("{}: {}", command, *value) : command + ": done");
}

void HostOutput::Error(const std::string& text) {
  Write({{"event", "error"}, {"text", text}}, "error: " + text);
}
