// The commands of both roles: each calls one public operation of the hub (or presses a button of
// the server information dialog) and prints its result.
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/uilib/dialog_driver.h>
#include <qvelsocketctrl/uilib/listbox.h>
#include "apps/qvhub/common/record_json.h"
#include "apps/qvhub/station/station_host.h"

namespace {

constexpr int kDeviceList = 25102;
constexpr int kClearButton = 25105;
constexpr int kBreakLinkButton = 25015;
constexpr int kLocalIpField = 25501;  // the local address dialog's address field

// The client parameter dialog's fields, by the names the setclient command takes.
constexpr std::pair<const char*, int> kClientDialogFields[] = {
    {"serverip", 25506}, {"backserverip", 25017}, {"clientip", 25508}, {"clientname", 25510}};

// The setclient JSON: an object of the four field names with texts; others are refused.
bool ClientDialogAnswer(const nlohmann::json& value, ns_QVCommCtrl::DialogAnswer* answer,
                        std::string* error) {
  if (!value.is_object()) {
    *error = "the argument must be a JSON object";
    return false;
  }
  for (const auto& [key, text] : value.items()) {
    const auto field = std::find_if(std::begin(kClientDialogFields), std::end(kClientDialogFields),
                                    [&key = key](const auto& f) { return key == f.first; });
    if (field == std::end(kClientDialogFields)) {
      *error = "unknown field '" + key + "' (fields: serverip, backserverip, clientip, clientname)";
      return false;
    }
    if (!text.is_string()) {
      *error = "field '" + key + "' must be a text";
      return false;
    }
    answer->texts.emplace_back(field->second, text.get<std::string>());
  }
  return true;
}

std::vector<std::string> Words(const std::string& args) {
  std::istringstream in(args);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

std::optional<int> Number(const std::string& word) {
  int value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The whole numbers a command takes, named for its error ("ROLE SET"); nullopt after an error.
std::optional<std::vector<int>> Numbers(StationHost& host, const std::string& command,
                                        const std::string& args,
                                        const std::vector<std::string>& names) {
  const std::vector<std::string> words = Words(args);
  std::string usage = command;
  for (const std::string& name : names)
    usage += " " + name;
  if (words.size() != names.size()) {
    host.Output().Error("usage: " + usage);
    return std::nullopt;
  }
  std::vector<int> values;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::optional<int> value = Number(words[i]);
    if (!value) {
      host.Output().Error(command + ": " + names[i] + " '" + words[i] + "' is not a whole number");
      return std::nullopt;
    }
    values.push_back(*value);
  }
  return values;
}

bool NoArguments(StationHost& host, const std::string& command, const std::string& args) {
  if (args.empty()) return true;
  host.Output().Error(command + " takes no arguments");
  return false;
}

// The JSON argument of a command, read by reader into *out.
template <typename Record, typename Reader>
bool JsonArgument(StationHost& host, const std::string& command, const std::string& args,
                  Reader reader, Record* out) {
  if (args.empty()) {
    host.Output().Error("usage: " + command + " JSON");
    return false;
  }
  const nlohmann::json value = nlohmann::json::parse(args, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    host.Output().Error(command + ": the argument is not valid JSON");
    return false;
  }
  std::string error;
  if (!reader(value, out, &error)) {
    host.Output().Error(command + ": " + error);
    return false;
  }
  return true;
}

void AddRecordCommand(StationHost& host, const std::string& word,
                      int (CQVELSocketCtrlWnd::*operation)(tagQVELCTaskCmdInfo)) {
  host.AddCommand(word, [&host, word, operation](const std::string& args) {
    tagQVELCTaskCmdInfo record;
    if (!JsonArgument(host, word, args, RecordFromJson, &record)) return;
    host.Output().Result(word, (host.Hub().*operation)(record));
  });
}

// The identity a client station announced on its links (null when none is up).
GUID OwnIdentity(CQVELSocketCtrlWnd& hub) {
  for (const HubLinkEntry& entry : hub.GetLinkMonitor()) {
    if (entry.kind != HubLinkKind::kStation) return entry.link.guidDevice;
  }
  return GUID{};
}

// send: a client station's record names the station itself when the JSON leaves guidDevice out,
// since a server drops a record that names no station.
void AddSendCommand(StationHost& host) {
  host.AddCommand("send", [&host](const std::string& args) {
    tagQVELCTaskCmdInfo record;
    if (!JsonArgument(host, "send", args, RecordFromJson, &record)) return;
    const bool named = nlohmann::json::parse(args, nullptr, false).contains("guidDevice");
    if (host.Role() == 0 && !named) record.guidDevice = OwnIdentity(host.Hub());
    // A server sends codes 20, 21 and 28 to every station and runs the probe for 3, each with
    // its pause after every station.
    const bool toEveryStation = record.nCmd == CMD_DROP_MAIN_LINK ||
                                record.nCmd == CMD_RELINK_MAIN || record.nCmd == CMD_NOTIFY_ALL ||
                                record.nCmd == CMD_TEST_LIVE;
    if (!toEveryStation) {
      host.Output().Result("send", host.Hub().SendSocketCommand(record));
      return;
    }
    host.RunPaced("send", [&host, record] { return host.Hub().SendSocketCommand(record); });
  });
}

}  // namespace

void AddStationCommands(StationHost& host) {
  AddSendCommand(host);
  host.AddCommand("broadcast", [&host](const std::string& args) {
    tagQVELCTaskCmdInfo record;
    if (!JsonArgument(host, "broadcast", args, RecordFromJson, &record)) return;
    host.RunPaced("broadcast", [&host, record] { return host.Hub().SendMessageToAll(record); });
  });
  AddRecordCommand(host, "vtr", &CQVELSocketCtrlWnd::SendSocketVTRCommand);
  host.AddCommand("matrix", [&host](const std::string& args) {
    tagMatrixSendAndREVPara para;
    if (!JsonArgument(host, "matrix", args, MatrixParaFromJson, &para)) return;
    host.Output().Result("matrix", host.Hub().SendSocketMatrixCommand(para));
  });
  host.AddCommand("satrecv", [&host](const std::string& args) {
    tagSatRecvSendAndRevPara para;
    if (!JsonArgument(host, "satrecv", args, SatRecvParaFromJson, &para)) return;
    host.Output().Result("satrecv", host.Hub().SendSocketSatRevCommand(para));
  });
  host.AddCommand("probe", [&host](const std::string& args) {
    if (!NoArguments(host, "probe", args)) return;
    host.RunPaced("probe", [&host]() -> std::optional<int> {
      host.Hub().SendTestLiveMessage();
      return std::nullopt;
    });
  });
  host.AddCommand("show", [&host](const std::string& args) {
    if (!NoArguments(host, "show", args)) return;
    host.Hub().ShowServerInfoDlg();
    host.Output().Result("show", std::nullopt);
  });
  host.AddCommand("clear", [&host](const std::string& args) {
    if (!NoArguments(host, "clear", args)) return;
    host.Hub().ServerInfoDlg().ClickButton(kClearButton);
    host.Output().Result("clear", std::nullopt);
  });
  host.AddCommand("break", [&host](const std::string& args) {
    const auto row = Numbers(host, "break", args, {"ROW"});
    if (!row) return;
    // As in the dialog: a row that does not exist selects nothing and breaks nothing.
    CServerInfoDlg& dialog = host.Hub().ServerInfoDlg();
    ns_QVCommCtrl::CQVListBox devices;
    if (devices.Attach(&dialog, kDeviceList) && devices.SetCurSel((*row)[0]) != LB_ERR) {
      dialog.ClickButton(kBreakLinkButton);
    }
    host.Output().Result("break", std::nullopt);
  });
  host.AddCommand("release", [&host](const std::string& args) {
    const auto type = Numbers(host, "release", args, {"TYPE"});
    if (!type) return;
    host.Hub().ReleaseLocalSocket((*type)[0]);
    host.Output().Result("release", std::nullopt);
  });
  host.AddCommand("setlocalip", [&host](const std::string& args) {
    const std::vector<std::string> words = Words(args);
    if (words.size() != 1) {
      host.Output().Error("usage: setlocalip IP | setlocalip --cancel");
      return;
    }
    // The dialog is answered as an operator would: the text typed into the field, then OK.
    ns_QVCommCtrl::DialogAnswer answer;
    if (words[0] == "--cancel") {
      answer.button = IDCANCEL;
    } else {
      answer.texts = {{kLocalIpField, words[0]}};
    }
    ns_QVCommCtrl::ScopedThreadDialogDriver driver(ns_QVCommCtrl::MakeAnswerDriver(answer));
    host.Hub().SetLocalIPAddress();
    host.Output().Result("setlocalip", std::nullopt);
  });
  host.AddCommand("setclient", [&host](const std::string& args) {
    // "SET JSON" or "SET --cancel": the set number, then the dialog's answer.
    std::istringstream in(args);
    std::string setWord;
    in >> setWord;
    std::string rest;
    std::getline(in, rest);
    rest = qv::TrimBoth(rest);
    const std::optional<int> set = Number(setWord);
    if (!set || rest.empty()) {
      host.Output().Error("usage: setclient SET JSON | setclient SET --cancel");
      return;
    }
    ns_QVCommCtrl::DialogAnswer answer;
    if (rest == "--cancel") {
      answer.button = IDCANCEL;
    } else if (!JsonArgument(host, "setclient", rest, ClientDialogAnswer, &answer)) {
      return;
    }
    ns_QVCommCtrl::ScopedThreadDialogDriver driver(ns_QVCommCtrl::MakeAnswerDriver(answer));
    host.Output().Result("setclient", host.Hub().SetClientParamByHand(*set));
  });
  host.AddCommand("init", [&host](const std::string& args) {
    const auto values = Numbers(host, "init", args, {"ROLE", "SET"});
    if (!values) return;
    host.Output().Result("init", host.Init((*values)[0], (*values)[1]));
  });
  AddMonitorCommands(host);
}
