// The readable lines of a station's events.
#include "apps/qvhub/common/event_text.h"

#include <fmt/format.h>

#include "apps/qvhub/common/visible_text.h"

using nlohmann::ordered_json;

namespace {

constexpr const char* kNullGuidText = "00000000-0000-0000-0000-000000000000";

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

std::string RawText(const ordered_json& event, const char* key) {
  const auto found = event.find(key);
  if (found == event.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// A text field as a readable line shows it: whatever it holds (a name from the database, a line
// a peer sent), its control characters are escaped, so that it cannot break the line.
std::string Text(const ordered_json& event, const char* key) {
  return VisibleText(RawText(event, key));
}

template <typename T>
T Value(const ordered_json& object, const char* key, T fallback) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  try {
    return found->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

std::string Joined(const ordered_json& texts) {
  if (!texts.is_array() || texts.empty()) return "(none)";
  std::string joined;
  for (const ordered_json& text : texts)
    joined += (joined.empty() ? "" : ", ") +
              (text.is_string() ? VisibleText(text.get<std::string>()) : std::string());
  return joined;
}

// A message box's lines on one line.
std::string OneLine(std::string text) {
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
    text.replace(at, 2, " / ");
  return text;
}

// The clock time of an RFC 3339 stamp ("12:00:01" of "2024-05-01T12:00:01.123+02:00").
std::string ClockOf(const std::string& stamp) {
  return stamp.size() >= 19 ? stamp.substr(11, 8) : stamp;
}

std::string LinkLine(const ordered_json& link) {
  const std::string kind = Text(link, "link");
  std::string line = "\n  ";
  if (kind == "main") line += "main server  ";
  if (kind == "backup") line += "backup server  ";
  const std::string name = Text(link, "strDeviceName");
  const std::string identity = Text(link, "guidDevice");
  // A link has an identity once its station registered; the name comes from the device database,
  // which may not know it.
  const bool registered = !identity.empty() && identity != kNullGuidText;
  line += fmt::format("socket {}  {}:{}  {}  {}", Value<long long>(link, "sock", -1),
                      Text(link, "addr"), Value<int>(link, "port", 0), identity,
                      !name.empty() ? name
                      : registered  ? "(registered; no name in the device database)"
                                    : "(not registered)");
  if (link.contains("recordsIn")) {
    line += fmt::format("  in {} records ({} bytes), out {} ({} bytes), since {}, last {}{}",
                        Value<unsigned long long>(link, "recordsIn", 0),
                        Value<unsigned long long>(link, "bytesIn", 0),
                        Value<unsigned long long>(link, "recordsOut", 0),
                        Value<unsigned long long>(link, "bytesOut", 0),
                        ClockOf(Text(link, "connectedSince")), ClockOf(Text(link, "lastActivity")),
                        Value<bool>(link, "paused", false) ? ", paused" : "");
  }
  return line;
}

// "admission MODE (an identity in use: POLICY)" and open mode's warning, when the event has them.
std::string AdmissionText(const ordered_json& event) {
  const auto admission = event.find("admission");
  if (admission == event.end() || !admission->is_object()) return {};
  std::string text = fmt::format("admission {} (an identity in use: {})", Text(*admission, "mode"),
                                 Text(*admission, "identityInUse"));
  const std::string warning = Text(*admission, "warning");
  if (!warning.empty()) text += "; WARNING: " + warning;
  return text;
}

std::string StationText(const ordered_json& event) {
  const std::string role = Text(event, "role");
  const ordered_json none = ordered_json::object();
  const ordered_json& addresses = event.contains("addresses") ? event["addresses"] : none;
  std::string text = "station: " + (role.empty() ? std::string("no role") : role);
  if (role == "server") {
    // The plain port's address and the TLS port's, or the TLS port's alone.
    const std::string plain = Text(addresses, "listen");
    const std::string tls = Text(addresses, "listenTls");
    std::string where = plain;
    if (!tls.empty()) where = (tls == plain ? "" : plain + " and ") + tls + " (TLS)";
    text += fmt::format(
        ", {} on {}",
        Value<bool>(event.value("links", none), "listening", false) ? "listening" : "not listening",
        where);
  } else if (role == "client") {
    const ordered_json links = event.value("links", none);
    text += fmt::format(" of set {} \"{}\" at {}: main server {} {}, backup server {} {}{}",
                        Value<int>(event, "set", 0), Text(addresses, "name"),
                        Text(addresses, "client"), Text(addresses, "server"),
                        Value<bool>(links, "main", false) ? "linked" : "not linked",
                        Text(addresses, "backupServer"),
                        Value<bool>(links, "backup", false) ? "linked" : "not linked",
                        Value<bool>(addresses, "tls", false) ? ", over TLS" : "");
  }
  text += fmt::format(" (link status {})", Value<int>(event, "linkStatus", 0));
  if (const std::string admission = AdmissionText(event); !admission.empty()) {
    text += "\n  " + admission;
  }
  if (const auto tls = event.find("tls"); tls != event.end() && tls->is_object()) {
    text += "\n  TLS: certificate valid until " + Text(*tls, "certificateExpires");
    const std::string warning = Text(*tls, "warning");
    if (!warning.empty()) text += "; WARNING: " + warning;
  }
  text += fmt::format("\n  process {}, up {:.0f} s since {}, pacing {}",
                      Value<long long>(event, "pid", 0), Value<double>(event, "uptimeSeconds", 0),
                      Text(event, "startedAt"), Text(event, "pacing"));
  const ordered_json counts = event.value("counts", none);
  if (role == "server") {
    text += fmt::format("\n  stations: {} linked, {} registered",
                        Value<unsigned long long>(counts, "stationsLinked", 0),
                        Value<unsigned long long>(counts, "stationsRegistered", 0));
  }
  text += fmt::format("\n  records in {} ({} bytes), out {} ({} bytes); {} waiting",
                      Value<unsigned long long>(counts, "recordsIn", 0),
                      Value<unsigned long long>(counts, "bytesIn", 0),
                      Value<unsigned long long>(counts, "recordsOut", 0),
                      Value<unsigned long long>(counts, "bytesOut", 0),
                      Value<unsigned long long>(counts, "queueDepth", 0));
  if (event.contains("database") && event["database"].is_object()) {
    const ordered_json& database = event["database"];
    const std::string backend = Text(database, "backend");
    if (backend == "postgresql") {
      text += fmt::format(
          "\n  database: PostgreSQL \"{}\" on {} as {} ({})", Text(database, "database"),
          Text(database, "server"), Text(database, "user"),
          Value<bool>(database, "connected", false) ? "connected" : "not connected now");
    } else if (backend == "sqlite") {
      text += fmt::format("\n  database: SQLite {}", Text(database, "server"));
    }
  }
  text += fmt::format("\n  control: {} watching", Value<unsigned long long>(counts, "watchers", 0));
  return text;
}

}  // namespace

std::string ReadableOwnerHeading(unsigned msg) {
  return fmt::format("owner {} ({})", msg, OwnerMeaning(msg));
}

std::string DumpEvent(const ordered_json& event) {
  return event.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string ReadableEvent(const ordered_json& event) {
  const std::string kind = Text(event, "event");
  if (kind == "status") {
    const int linkStatus = Value<int>(event, "linkStatus", -1);
    std::string readable = fmt::format("status: {} ({})", linkStatus, StatusMeaning(linkStatus));
    const std::string reason = Text(event, "reason");
    if (!reason.empty()) readable += ": " + reason;
    const std::string hint = Text(event, "hint");
    if (!hint.empty()) readable += "; " + hint;
    const std::string admission = AdmissionText(event);
    if (!admission.empty()) readable += "; " + admission;
    return readable;
  }
  if (kind == "refused") {
    std::string readable = "refused: " + Text(event, "source");
    const auto identity = event.find("identity");
    if (identity != event.end() && identity->is_string()) {
      readable += " as " + identity->get<std::string>();
    }
    readable += " (" + Text(event, "reason") + ")";
    const std::string detail = Text(event, "detail");
    if (!detail.empty()) readable += ": " + detail;
    return readable;
  }
  if (kind == "owner") {
    std::string readable = ReadableOwnerHeading(Value<unsigned>(event, "msg", 0));
    if (event.contains("record")) readable += ": " + DumpEvent(event["record"]);
    if (event.contains("guids") && event.contains("names")) {
      readable += ": guids " + Joined(event["guids"]) + "; names " + Joined(event["names"]);
    }
    return readable;
  }
  if (kind == "linkinfo") return "linkinfo: " + Text(event, "text");
  if (kind == "devices") return "devices: " + Joined(event.value("lines", ordered_json()));
  if (kind == "messagebox") {
    return "message box [" + Text(event, "caption") +
           "]: " + VisibleText(OneLine(RawText(event, "text")));
  }
  if (kind == "links") {
    const ordered_json links = event.value("links", ordered_json::array());
    std::string readable = links.empty() ? "links: (none)" : "links:";
    for (const ordered_json& link : links)
      readable += LinkLine(link);
    return readable;
  }
  if (kind == "station") return StationText(event);
  if (kind == "metrics") {
    std::string text = RawText(event, "text");  // the Prometheus text, whose lines are its own
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  if (kind == "result") {
    const std::string command = Text(event, "command");
    const auto value = event.find("value");
    if (value == event.end() || value->is_null()) return command + ": done";
    return fmt::format("{}: {}", command, value->dump());
  }
  if (kind == "error") return "error: " + Text(event, "text");
  if (kind == "console") {
    return "console: " + Text(event, "command") + " (asked from " + Text(event, "from") + ")";
  }
  return DumpEvent(event);
}
