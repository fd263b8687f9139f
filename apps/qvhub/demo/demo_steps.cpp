// The demo's steps as a table (what each tells, does and awaits), the checks its rows are made of,
// and what the steps do that is more than one hub operation.
#include "apps/qvhub/demo/demo_steps.h"

#include <fmt/format.h>

#include <set>
#include <thread>
#include <tuple>
#include <type_traits>

#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/text_field.h>

namespace {

using namespace std::chrono_literals;
using Hub = CQVELSocketCtrlWnd;
using Record = tagQVELCTaskCmdInfo;
using RecordTest = std::function<bool(const Record&)>;
using Outcome = DemoCheckOutcome;
constexpr DemoEventKind kToStation = DemoEventKind::kClientCommand;
constexpr DemoEventKind kToServer = DemoEventKind::kServerCommand;

// A GUID short enough to read: its first group.
std::string ShortGuid(const GUID& guid) {
  return GuidToString(guid).substr(0, 8) + "...";
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts)
    joined += (joined.empty() ? "" : ", ") + text;
  return joined.empty() ? "nobody" : joined;
}

std::string LinkStatusText(int status) {
  switch (status) {
    case LINKSTATUS_NONE:
      return "link status 0: nothing linked";
    case LINKSTATUS_BACK:
      return "link status 1: only the backup link is up";
    case LINKSTATUS_MAIN:
      return "link status 2: only the main link is up";
    case LINKSTATUS_ALL:
      return "link status 3";
    default:
      return "link status " + std::to_string(status);
  }
}

Record Command(std::int32_t code, const GUID& device = GUID{}, const GUID& task = GUID{}) {
  Record record;
  record.nCmd = code;
  record.guidDevice = device;
  record.guidTask = task;
  return record;
}

// A command of the general kind (no peripheral) with this code.
bool IsGeneralCommand(const Record& record, std::int32_t code) {
  return record.nPheCmdType == PHE_CMD_NONE && record.nCmd == code;
}

// A general command with the pattern's code, and its device and task where the pattern has them.
RecordTest Like(const Record& pattern) {
  return [pattern](const Record& record) {
    return IsGeneralCommand(record, pattern.nCmd) &&
           (pattern.guidDevice == GUID{} || record.guidDevice == pattern.guidDevice) &&
           (pattern.guidTask == GUID{} || record.guidTask == pattern.guidTask);
  };
}

// A peripheral record's two values and its text.
std::tuple<int, int, std::string> ValuesOf(const Record& record) {
  if (record.nPheCmdType == PHE_CMD_MATRIX) {
    const tagMatrixSendAndREVPara& matrix = record.matrixPara;
    return {matrix.nMatrixValue1, matrix.nMatrixValue2, GetText(matrix.portInfo.szText1)};
  }
  const tagSatRecvSendAndRevPara& satellite = record.satRecvPara;
  return {satellite.nSatValue1, satellite.nSatValue2, GetText(satellite.recvInfo.szText1)};
}

// A hub member called with its one argument, for an order.
template <typename Arg>
std::function<int(Hub&)> Call(int (Hub::*member)(Arg), std::type_identity_t<Arg> arg) {
  return [member, arg](Hub& hub) { return (hub.*member)(arg); };
}

// What a host operation returned, journalled as its host would.
DemoEvent Operation(std::string host, std::string operation, int result, std::string detail) {
  DemoEvent event;
  event.kind = DemoEventKind::kOperation;
  event.host = std::move(host);
  event.text = std::move(operation);
  event.result = result;
  event.detail = std::move(detail);
  return event;
}

const DemoLink* FindLink(const DemoEvent& event, const GUID& identity) {
  for (const DemoLink& link : event.links) {
    if (link.guid == identity) return &link;
  }
  return nullptr;
}

bool IsMainLinks(const DemoEvent& event) {
  return event.kind == DemoEventKind::kLinks && event.host == "main";
}

bool IsMainToldDead(const DemoEvent& event) {
  return event.kind == DemoEventKind::kDeadStations && event.host == "main";
}

Outcome Seen(std::string text) {
  return {Outcome::kSeen, std::move(text)};
}
Outcome Failed(std::string text) {
  return {Outcome::kFailed, std::move(text)};
}

// ---- What a step can await ----

// The host operation `operation` of `host` returned `wanted`; any other result fails the check.
DemoCheck Returned(std::string id, std::string host, std::string operation, int wanted,
                   std::string told, std::string awaited) {
  return {id, host, awaited, [=](const DemoEvent& event) -> Outcome {
            if (event.kind != DemoEventKind::kOperation || event.host != host ||
                event.text != operation) {
              return {};
            }
            if (event.result == wanted) return Seen(told);
            std::string why = operation == "InitLocalSocket"
                                  ? LinkStatusText(event.result)
                                  : operation + " returned " + std::to_string(event.result);
            if (!event.detail.empty()) why = event.detail;
            return Failed(awaited + ": " + why);
          }};
}

// A record that `wanted` accepts reached the owner of `host` (kind: kClientCommand or
// kServerCommand).
DemoCheck Arrived(std::string id, std::string host, DemoEventKind kind, RecordTest wanted,
                  std::string told, std::string awaited) {
  return {id, host, awaited, [=](const DemoEvent& event) -> Outcome {
            if (event.kind != kind || event.host != host || !wanted(event.record)) return {};
            return Seen(told);
          }};
}

// A peripheral command of `kind` (matrix or satellite receiver) with the two values reached the
// station's owner; told with the values as `valuesFormat` shows them and the record's text.
DemoCheck PeripheralArrived(std::string station, std::string what, std::int32_t kind, int first,
                            int second, const char* valuesFormat) {
  return {"received", station, station + " receiving the " + what,
          [=](const DemoEvent& event) -> Outcome {
            const auto [one, two, text] = ValuesOf(event.record);
            if (event.kind != DemoEventKind::kClientCommand || event.host != station ||
                event.record.nPheCmdType != kind || one != first || two != second) {
              return {};
            }
            return Seen(fmt::format("{} received the {}: {}, \"{}\" (peripheral kind {}, 0x234A)",
                                    station, what,
                                    fmt::format(fmt::runtime(valuesFormat), one, two), text, kind));
          }};
}

// The device list of `server`, refreshed, shows the station registered under its name.
DemoCheck Registered(const std::string& server, const DemoStationPlan& station) {
  const std::string label = "the " + server + " server";
  return {server, station.name, station.name + "'s registration with " + label,
          [server, station, label](const DemoEvent& event) -> Outcome {
            if (event.kind != DemoEventKind::kLinks || event.host != server) return {};
            const DemoLink* link = FindLink(event, station.identity);
            if (link == nullptr || link->name != station.name) return {};
            return Seen(fmt::format("{} registered with {} as {} ({})", station.name, label,
                                    link->name, link->address));
          }};
}

// The station's host heard both servers answer its init.
DemoCheck HeardBothAnswers(const DemoStationPlan& station) {
  const std::string name = station.name;
  return {"answers", name, name + "'s host hearing both servers answer its init",
          [name, answers = 0](const DemoEvent& event) mutable -> Outcome {
            if (event.kind != DemoEventKind::kInitAnswer || event.host != name) return {};
            if (++answers < 2) return {};
            return Seen(name + "'s host heard both servers answer (0x2349 twice)");
          }};
}

// The bare station read its server's answer, which must be the init answer.
DemoCheck BareAnswered(const DemoStationPlan& bare) {
  const std::string name = bare.name;
  return {"answer", name, name + " reading the main server's answer",
          [name](const DemoEvent& event) -> Outcome {
            if (event.kind != DemoEventKind::kBareAnswer || event.host != name) return {};
            if (event.record.nCmd != CMD_INIT_ANSWER) {
              return Failed(fmt::format("{} read command {} instead of the init answer (2)", name,
                                        event.record.nCmd));
            }
            return Seen(name + " read the main server's answer (command 2)");
          }};
}

// Every one of the stations received the liveness probe.
DemoCheck ProbedAll(const std::vector<DemoStationPlan>& stations) {
  std::set<std::string> waiting;
  for (const DemoStationPlan& station : stations)
    waiting.insert(station.name);
  return {"probed", "", "every live station receiving the probe",
          [waiting](const DemoEvent& event) mutable -> Outcome {
            if (event.kind != DemoEventKind::kClientCommand ||
                !IsGeneralCommand(event.record, CMD_TEST_LIVE)) {
              return {};
            }
            if (waiting.erase(event.host) == 0 || !waiting.empty()) return {};
            return Seen("Every live station received the probe (command 3) and stays linked");
          }};
}

// The main server's host was told that `dead`, and it alone, was found dead.
DemoCheck ToldDead(const DemoStationPlan& dead) {
  return {"dead", "main", "the main server's host hearing of the dead station (0x2364)",
          [dead](const DemoEvent& event) -> Outcome {
            if (!IsMainToldDead(event)) return {};
            const std::string guid = GuidToString(dead.identity);
            if (event.names != std::vector<std::string>{dead.name} ||
                event.guids != std::vector<std::string>{guid}) {
              return Failed("the probe removed " + Joined(event.names) + " instead of " +
                            dead.name + " alone");
            }
            return Seen(fmt::format(
                "The probe found {} dead and removed it; the main server's host was told "
                "(0x2364: {}, {})",
                dead.name, dead.name, guid));
          }};
}

// The task monitor Jobwright was warned of `dead` alone.
DemoCheck WarnedOf(const DemoStationPlan& dead) {
  return {"warned", "Jobwright", "Jobwright, the task monitor, being warned",
          [dead](const DemoEvent& event) -> Outcome {
            if (event.kind != DemoEventKind::kClientCommand || event.host != "Jobwright" ||
                !IsGeneralCommand(event.record, CMD_DEAD_WARN)) {
              return {};
            }
            const std::string names = GetText(event.record.matrixPara.pointList.szText);
            if (names != dead.name + ";") {
              return Failed("Jobwright was warned of \"" + names + "\" instead of \"" + dead.name +
                            ";\"");
            }
            return Seen("Jobwright, the task monitor, was warned: \"" + names +
                        "\" (command 39, 0x234A)");
          }};
}

// The device database lists `dead` as not enabled when the main server's host is told of it.
DemoCheck DisabledInDatabase(const DemoStationPlan& dead, DBsSetNode database) {
  return {"database", dead.name, "the device database marking " + dead.name + " not enabled",
          [dead, database](const DemoEvent& event) -> Outcome {
            // The probe marks the device before it tells the owner.
            if (!IsMainToldDead(event)) return {};
            CQVELCDBControl db;
            std::vector<SQVELCDeviceInfo> devices;
            if (db.OpenQVELManageDB(database) == 0 || !db.ListDevices(&devices).ok()) {
              return Failed("cannot read the device database: " + db.LastStatus().message);
            }
            for (const SQVELCDeviceInfo& device : devices) {
              if (device.guidDevice != dead.identity) continue;
              if (device.nIfEnable != 0)
                return Failed(dead.name + " is still enabled in the database");
              return Seen("The device database now lists " + dead.name + " as not enabled");
            }
            return Failed(dead.name + " is missing from the device database");
          }};
}

// The main server's device list no longer holds the station. Only lists after its
// SendMessageToAll count: the one before the order still holds everyone.
DemoCheck DroppedMainLink(const DemoStationPlan& station) {
  return {"dropped", station.name, station.name + " dropping its main link",
          [station, ordered = false](const DemoEvent& event) mutable -> Outcome {
            if (event.kind == DemoEventKind::kOperation && event.host == "main" &&
                event.text == "SendMessageToAll") {
              ordered = true;
            }
            if (!ordered || !IsMainLinks(event)) return {};
            if (FindLink(event, station.identity) != nullptr) return {};
            return Seen(station.name + " dropped its main link; the main server saw it go");
          }};
}

// The station heard an init answer and the main server lists it registered again.
DemoCheck Relinked(const DemoStationPlan& station) {
  return {"relinked", station.name,
          station.name + " linking to the main server again and hearing its answer",
          [station, answered = false,
           registeredAs = std::string()](const DemoEvent& event) mutable -> Outcome {
            if (event.kind == DemoEventKind::kInitAnswer && event.host == station.name) {
              answered = true;
            } else if (IsMainLinks(event)) {
              const DemoLink* link = FindLink(event, station.identity);
              if (link != nullptr && link->name == station.name) {
                registeredAs = link->name + " (" + link->address + ")";
              }
            } else {
              return {};
            }
            if (!answered || registeredAs.empty()) return {};
            return Seen(station.name + " linked to the main server again, registered as " +
                        registeredAs + ", and heard its answer");
          }};
}

// ---- Writing the table ----

// checkOf's check of each hub station, in the plan's order.
template <typename CheckOf>
std::vector<DemoCheck> EachStation(const DemoPlan& plan, CheckOf checkOf) {
  std::vector<DemoCheck> checks;
  for (const DemoStationPlan& station : plan.stations)
    checks.push_back(checkOf(station));
  return checks;
}

// The check, said to concern another station than the host whose event decides it.
DemoCheck Concerning(std::string station, DemoCheck check) {
  check.station = std::move(station);
  return check;
}

// The server's listening socket is up on ip:5000.
DemoCheck Listening(const std::string& server, const std::string& ip) {
  return Returned(server, server, "InitLocalSocket", LINKSTATUS_ALL,
                  fmt::format("The {} server is listening on {}:5000 (link status 3)", server, ip),
                  "the " + server + " server listening on " + ip + ":5000");
}

}  // namespace

std::vector<DemoNarrator::Step> DemoNarrator::Steps() {
  const DemoPlan& plan = network_.plan();
  const DemoStationPlan& tape = plan.stations.front();
  const DemoStationPlan& ingest = plan.stations.back();
  const DemoStationPlan& bare = plan.bare;
  const Record task = Command(kTaskCommand, ingest.identity, qv::NewGuid());
  const Record cue = Command(kCueTape, GUID{}, qv::NewGuid());
  const Record report = Command(kStatusReport, tape.identity, qv::NewGuid());
  tagMatrixSendAndREVPara matrix;
  matrix.nMatrixValue1 = 3;
  matrix.nMatrixValue2 = 7;
  SetText(matrix.portInfo.szText1, "Studio B");
  tagSatRecvSendAndRevPara satellite;
  satellite.nSatValue1 = 2;
  satellite.nSatValue2 = 12;
  SetText(satellite.recvInfo.szText1, "Feed East");

  std::vector<DemoCheck> registration;
  for (const DemoStationPlan& station : plan.stations) {
    registration.insert(
        registration.end(),
        {Returned("linked", station.name, "InitLocalSocket", LINKSTATUS_ALL,
                  station.name + " linked to both servers (link status 3)",
                  station.name + "'s links to both servers"),
         Registered("main", station), Registered("backup", station), HeardBothAnswers(station)});
  }
  registration.push_back(
      Returned("connected", bare.name, "Connect", 1,
               bare.name + ", the bare station, connected to the main server and announced itself",
               bare.name + " connecting to the main server"));
  registration.push_back(Registered("main", bare));
  registration.push_back(BareAnswered(bare));

  std::vector<Step> steps = {
      {.id = "servers",
       .title = "the main and the backup server start listening",
       .timeout = 5s,
       .essential = true,
       .act = [this] { StartServers(); },
       .checks = {Listening("main", plan.mainIp), Listening("backup", plan.backupIp)}},
      {.id = "registration",
       .title = "every station links to both servers and registers",
       .intro = "Each client hub connects to the main server and, 500 ms later, to the backup "
                "server, and announces itself; each server registers one station at a time "
                "(about 0.9 s each).",
       .timeout = 25s,
       .essential = true,
       .act = [this] { LinkStations(); },
       .checks = registration},
      {.id = "task",
       .title = "a task command goes to one station and its answer comes back",
       .intro = fmt::format("The main server's host sends task command {} (start an ingest "
                            "task, task {}) to {}, found by its GUID.",
                            kTaskCommand, ShortGuid(task.guidTask), ingest.name),
       .order = Order{"main", "SendSocketCommand", Call(&Hub::SendSocketCommand, task),
                      "The main server sent the task command to " + ingest.name,
                      "the main server sending the task command"},
       .checks = {Arrived("received", ingest.name, kToStation,
                          Like(Command(kTaskCommand, GUID{}, task.guidTask)),
                          fmt::format("{}'s host received task command {} (0x234A) and answers it",
                                      ingest.name, kTaskCommand),
                          ingest.name + "'s host receiving the task command"),
                  Arrived("answered", "main", kToServer,
                          Like(Command(kTaskAnswer, ingest.identity, task.guidTask)),
                          fmt::format("The answer came back: the main server's host got command {} "
                                      "from {} for the same task (0x234B)",
                                      kTaskAnswer, ingest.name),
                          "the answer reaching the main server's host")}},
      {.id = "broadcast",
       .title = "a broadcast reaches every station",
       .intro = fmt::format("The main server's host broadcasts command {} (CMD_NOTIFY_ALL) to "
                            "every station it links, 400 ms apart.",
                            CMD_NOTIFY_ALL),
       .order = Order{"main", "SendMessageToAll",
                      Call(&Hub::SendMessageToAll, Command(CMD_NOTIFY_ALL, GUID{}, qv::NewGuid())),
                      "The main server's broadcast is done", "the main server's broadcast"},
       .checks = EachStation(plan,
                             [](const DemoStationPlan& station) {
                               return Arrived("received", station.name, kToStation,
                                              Like(Command(CMD_NOTIFY_ALL)),
                                              station.name + " received the broadcast (command 28)",
                                              station.name + " receiving the broadcast");
                             })},
      {.id = "tape-deck",
       .title = "a tape-deck command reaches Tapewright",
       .intro = fmt::format("The main server's host sends a tape-deck command (command {}: cue "
                            "the tape for task {}); the hub finds the station named Tapewright.",
                            kCueTape, ShortGuid(cue.guidTask)),
       .timeout = 8s,
       .order = Order{"main", "SendSocketVTRCommand", Call(&Hub::SendSocketVTRCommand, cue),
                      "The main server sent it", "the main server sending the tape-deck command"},
       .checks = {Arrived(
           "received", "Tapewright", kToStation,
           [cue](const Record& record) { return record == cue; },
           fmt::format("Tapewright, the tape-deck control module, received it unchanged "
                       "(command {}, 0x234A)",
                       kCueTape),
           "Tapewright receiving the tape-deck command")}},
      {.id = "matrix",
       .title = "a matrix command reaches Gearwright",
       .intro = "The main server's host sends a matrix switcher command (input 3 to output 7, "
                "\"Studio B\"); the hub sends matrix commands to Gearwright, the peripheral "
                "device control module.",
       .timeout = 8s,
       .order =
           Order{"main", "SendSocketMatrixCommand", Call(&Hub::SendSocketMatrixCommand, matrix),
                 "The main server sent it", "the main server sending the matrix command"},
       .checks = {PeripheralArrived("Gearwright", "matrix command", PHE_CMD_MATRIX, 3, 7,
                                    "input {} to output {}")}},
      {.id = "satellite-receiver",
       .title = "a satellite-receiver command reaches Gearwright",
       .intro = "The main server's host sends a satellite receiver command (tune receiver 2 to "
                "channel 12, \"Feed East\") to Gearwright.",
       .timeout = 8s,
       .order = Order{"main", "SendSocketSatRevCommand",
                      Call(&Hub::SendSocketSatRevCommand, satellite), "The main server sent it",
                      "the main server sending the satellite receiver command"},
       .checks = {PeripheralArrived("Gearwright", "satellite receiver command", PHE_CMD_SAT_RECV, 2,
                                    12, "receiver {}, channel {}")}},
      {.id = "probe",
       .title = "the probe finds a dead station and warns the task monitor",
       .intro = bare.name +
                " vanishes with a reset; right away, before the main server has handled the "
                "close, its host runs the liveness probe (400 ms per station).",
       .timeout = 12s,
       .act = [this] { KillBareAndProbe(); },
       .checks = {ProbedAll(plan.stations), ToldDead(bare), WarnedOf(bare),
                  DisabledInDatabase(bare, network_.databaseNode())}},
      {.id = "drop-main-link",
       .title = "the main server has every station drop its main link",
       .intro = fmt::format("The main server's host broadcasts command {} (CMD_DROP_MAIN_LINK); "
                            "each station closes its main link and keeps its backup link.",
                            CMD_DROP_MAIN_LINK),
       .order = Order{"main", "SendMessageToAll",
                      Call(&Hub::SendMessageToAll, Command(CMD_DROP_MAIN_LINK)),
                      "The main server's order went out", "the main server's drop order"},
       .checks = EachStation(plan, DroppedMainLink)},
      {.id = "failover",
       .title = "a station's send fails over to the backup server",
       .intro = fmt::format("With its main link down, {}'s host sends a status report (command "
                            "{}) to its server.",
                            tape.name, kStatusReport),
       .timeout = 8s,
       .order = Order{tape.name, "SendSocketCommand", Call(&Hub::SendSocketCommand, report),
                      tape.name + "'s send went out", tape.name + "'s send"},
       .checks = {Concerning(tape.name,
                             Arrived("backup", "backup", kToServer, Like(report),
                                     "It reached the backup server's host (0x234B): " + tape.name +
                                         "'s send failed over to the backup server",
                                     "the report reaching the backup server's host"))}},
      {.id = "relink",
       .title = "on the backup server's word every station links to the main server again",
       .intro = fmt::format("The backup server's host broadcasts command {} (CMD_RELINK_MAIN); "
                            "each station connects to the main server again and registers anew.",
                            CMD_RELINK_MAIN),
       .timeout = 20s,
       .order = Order{"backup", "SendMessageToAll",
                      Call(&Hub::SendMessageToAll, Command(CMD_RELINK_MAIN)),
                      "The backup server's order went out", "the backup server's re-link order"},
       .checks = EachStation(plan, Relinked)},
  };
  // An order is done by posting it, and awaited first as the check "sent".
  for (Step& step : steps) {
    if (!step.order) continue;
    const Order order = *step.order;
    step.checks.insert(
        step.checks.begin(),
        Returned("sent", order.host, order.operation, 1,
                 order.told + " (" + order.operation + " returned 1)", order.awaited));
    step.act = [this, order] { Host(order.host).PostOperation(order.operation, order.call); };
  }
  return steps;
}

StationThread& DemoNarrator::Host(const std::string& name) {
  if (name == "main") return network_.mainServer();
  if (name == "backup") return network_.backupServer();
  return *network_.station(name);
}

// Every station's host answers the task commands it is given, as an ingest station would.
void DemoNarrator::TeachStationsToAnswer() {
  for (const DemoStationPlan& plan : network_.plan().stations) {
    StationThread* station = network_.station(plan.name);
    const GUID identity = plan.identity;
    station->Run([station, identity] {
      station->onClientCommand = [identity](StationThread& self, const Record& record) {
        if (!IsGeneralCommand(record, kTaskCommand)) return;
        // Answered after the notification has returned, as a host would from its own loop.
        self.PostOperation(
            "SendSocketCommand (answer)",
            Call(&Hub::SendSocketCommand, Command(kTaskAnswer, identity, record.guidTask)));
      };
    });
  }
}

// The listening address is read from the registry when the role is chosen: one server after
// the other, each with its own address stored first.
void DemoNarrator::StartServers() {
  const DemoPlan& plan = network_.plan();
  for (const auto& [server, ip] : {std::pair{"main", plan.mainIp}, {"backup", plan.backupIp}}) {
    std::string error;
    if (!network_.StartServer(Host(server), ip, &error)) {
      journal_.Append(Operation(server, "InitLocalSocket", 0, error));
    }
  }
}

void DemoNarrator::LinkStations() {
  const DemoPlan& plan = network_.plan();
  for (const DemoStationPlan& station : plan.stations) {
    Host(station.name).PostOperation("InitLocalSocket", [set = station.set](Hub& hub) {
      return hub.InitLocalSocket(0, set);
    });
  }
  std::string error;
  const bool connected =
      network_.bare().Connect(plan.bare.address, plan.mainIp, plan.bare.identity, &error);
  journal_.Append(Operation(plan.bare.name, "Connect", connected ? 1 : 0, error));
}

void DemoNarrator::KillBareAndProbe() {
  StationThread& server = network_.mainServer();
  server.Post([this, &server] {
    network_.bare().Vanish();
    // Long enough for the reset to reach the server's socket; its close event waits behind
    // this work on the server's thread.
    std::this_thread::sleep_for(100ms);
    server.Hub().SendTestLiveMessage();
  });
}
