#include "apps/qvhub/demo/demo_steps.h"

#include <fmt/format.h>

#include <memory>
#include <set>
#include <thread>

#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/text_field.h>

namespace {

using namespace std::chrono_literals;
using Outcome = DemoCheckOutcome;

Outcome Seen(std::string text) {
  return {Outcome::kSeen, std::move(text)};
}
Outcome Failed(std::string text) {
  return {Outcome::kFailed, std::move(text)};
}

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

// The server's label in the narration: "main" -> "the main server".
std::string ServerLabel(const std::string& server) {
  return "the " + server + " server";
}

const DemoLink* FindLink(const DemoEvent& event, const GUID& identity) {
  for (const DemoLink& link : event.links) {
    if (link.guid == identity) return &link;
  }
  return nullptr;
}

// A host operation of `host` returned: seen when accepted(result), else failed.
DemoCheck OperationCheck(const std::string& id, const std::string& host,
                         const std::string& operation, std::function<bool(int)> accepted,
                         std::function<std::string(int)> seenText, const std::string& awaited) {
  return {id, host, awaited, [=](const DemoEvent& event) -> Outcome {
            if (event.kind != DemoEventKind::kOperation || event.host != host ||
                event.text != operation) {
              return {};
            }
            if (accepted(event.result)) return Seen(seenText(event.result));
            std::string why = operation == "InitLocalSocket"
                                  ? LinkStatusText(event.result)
                                  : operation + " returned " + std::to_string(event.result);
            if (!event.detail.empty()) why = event.detail;
            return Failed(awaited + ": " + why);
          }};
}

DemoCheck ReturnsOne(const std::string& id, const std::string& host, const std::string& operation,
                     const std::string& seenText, const std::string& awaited) {
  return OperationCheck(
      id, host, operation, [](int result) { return result == 1; },
      [seenText](int) { return seenText; }, awaited);
}

// The server's device list, refreshed, shows the station registered under its name.
DemoCheck RegisteredCheck(const std::string& server, const DemoStationPlan& station) {
  return {server, station.name, station.name + "'s registration with " + ServerLabel(server),
          [server, station](const DemoEvent& event) -> Outcome {
            if (event.kind != DemoEventKind::kLinks || event.host != server) return {};
            const DemoLink* link = FindLink(event, station.identity);
            if (link == nullptr || link->name != station.name) return {};
            return Seen(fmt::format("{} registered with {} as {} ({})", station.name,
                                    ServerLabel(server), link->name, link->address));
          }};
}

// A record reached the owner of `host` (kind: kClientCommand or kServerCommand).
DemoCheck RecordCheck(const std::string& id, const std::string& host, DemoEventKind kind,
                      std::function<bool(const tagQVELCTaskCmdInfo&)> wanted,
                      std::function<std::string(const tagQVELCTaskCmdInfo&)> seenText,
                      const std::string& awaited) {
  return {id, host, awaited, [=](const DemoEvent& event) -> Outcome {
            if (event.kind != kind || event.host != host || !wanted(event.record)) return {};
            return Seen(seenText(event.record));
          }};
}

tagQVELCTaskCmdInfo Command(std::int32_t code, const GUID& device = GUID{},
                            const GUID& task = GUID{}) {
  tagQVELCTaskCmdInfo record;
  record.nCmd = code;
  record.guidDevice = device;
  record.guidTask = task;
  return record;
}

bool IsGeneral(const tagQVELCTaskCmdInfo& record, std::int32_t code) {
  return record.nPheCmdType == PHE_CMD_NONE && record.nCmd == code;
}

}  // namespace

std::vector<DemoStepResult> DemoNarrator::Run() {
  TeachStationsToAnswer();
  std::vector<Step> steps;
  steps.push_back(ServersStep());
  steps.push_back(RegistrationStep());
  steps.push_back(TaskStep());
  steps.push_back(BroadcastStep());
  steps.push_back(TapeDeckStep());
  steps.push_back(MatrixStep());
  steps.push_back(SatelliteStep());
  steps.push_back(ProbeStep());
  steps.push_back(DropStep());
  steps.push_back(FailoverStep());
  steps.push_back(RelinkStep());

  std::vector<DemoStepResult> results;
  std::string notRunBecause;
  const int count = static_cast<int>(steps.size());
  for (int i = 0; i < count; ++i) {
    Step& step = steps[static_cast<std::size_t>(i)];
    if (notRunBecause.empty() && journal_.Interrupted()) notRunBecause = "interrupted";
    if (notRunBecause.empty() && !output_.ok()) notRunBecause = "nobody reads the output";
    if (!notRunBecause.empty()) {
      output_.Note(step.id, "step " + step.id + " not run: " + notRunBecause);
      results.push_back({step.id, step.title, false, false, 0});
      continue;
    }
    results.push_back(RunStep(step, i + 1, count));
    if (journal_.Interrupted()) {
      notRunBecause = "interrupted";
    } else if (step.essential && !results.back().seen) {
      notRunBecause = "it needs step " + step.id;
    }
  }
  return results;
}

void DemoNarrator::Introduce() {
  output_.Network(network_.plan());
  output_.Info(fmt::format(
      "Creating the {} hubs, each on a thread of its own that runs its window's message loop...",
      network_.plan().stations.size() + 2));
}

// Every station's host answers the task commands it is given, as an ingest station would.
void DemoNarrator::TeachStationsToAnswer() {
  for (const DemoStationPlan& plan : network_.plan().stations) {
    StationThread* station = network_.station(plan.name);
    const GUID identity = plan.identity;
    station->Run([station, identity] {
      station->onClientCommand = [identity](StationThread& self,
                                            const tagQVELCTaskCmdInfo& record) {
        if (!IsGeneral(record, kTaskCommand)) return;
        // Answered after the notification has returned, as a host would from its own loop.
        const tagQVELCTaskCmdInfo answer = Command(kTaskAnswer, identity, record.guidTask);
        self.PostOperation("SendSocketCommand (answer)", [answer](CQVELSocketCtrlWnd& hub) {
          return hub.SendSocketCommand(answer);
        });
      };
    });
  }
}

DemoStepResult DemoNarrator::RunStep(Step& step, int number, int count) {
  output_.Begin(step.id, number, count, step.title);
  if (!step.intro.empty()) output_.Info("  " + step.intro);
  std::size_t next = journal_.Size();
  const auto start = DemoClock::now();
  const auto deadline = start + step.timeout;
  step.act();

  std::vector<bool> decided(step.checks.size(), false);
  std::size_t open = step.checks.size();
  bool allSeen = true;
  while (open > 0 && !journal_.Interrupted() && output_.ok() && DemoClock::now() < deadline) {
    for (const DemoEvent& event : journal_.WaitNew(&next, deadline)) {
      if (event.kind == DemoEventKind::kMessageBox) {
        output_.Note(step.id, "a message box was shown: " + event.text);
      }
      for (std::size_t i = 0; i < step.checks.size(); ++i) {
        if (decided[i]) continue;
        const Outcome outcome = step.checks[i].match(event);
        if (outcome.state == Outcome::kPending) continue;
        decided[i] = true;
        --open;
        const bool seen = outcome.state == Outcome::kSeen;
        allSeen = allSeen && seen;
        output_.Check(step.id, step.checks[i].id, step.checks[i].station, seen, outcome.text,
                      event.when);
      }
    }
  }
  for (std::size_t i = 0; i < step.checks.size(); ++i) {
    if (decided[i]) continue;
    allSeen = false;
    const std::string why = journal_.Interrupted()
                                ? "interrupted before it was seen: "
                                : fmt::format("not seen within {} s: ", step.timeout.count());
    output_.Check(step.id, step.checks[i].id, step.checks[i].station, false,
                  why + step.checks[i].awaited, DemoClock::now());
  }
  const double seconds = std::chrono::duration<double>(DemoClock::now() - start).count();
  return {step.id, step.title, allSeen, true, seconds};
}

DemoNarrator::Step DemoNarrator::ServersStep() {
  Step step{"servers", "the main and the backup server start listening", "", 5s, true, {}, {}};
  const DemoPlan& plan = network_.plan();
  for (const auto& [server, ip] : {std::pair{"main", plan.mainIp}, {"backup", plan.backupIp}}) {
    step.checks.push_back(OperationCheck(
        server, server, "InitLocalSocket", [](int status) { return status == LINKSTATUS_ALL; },
        [server = std::string(server), ip = ip](int) {
          return fmt::format("The {} server is listening on {}:5000 (link status 3)", server, ip);
        },
        ServerLabel(server) + " listening on " + ip + ":5000"));
  }
  // The listening address is read from the registry when the role is chosen: one server after
  // the other, each with its own address stored first.
  step.act = [this] {
    const DemoPlan& plan = network_.plan();
    for (const auto& [server, ip] : {std::pair{&network_.mainServer(), plan.mainIp},
                                     {&network_.backupServer(), plan.backupIp}}) {
      std::string error;
      if (!network_.StartServer(*server, ip, &error)) {
        DemoEvent failed;
        failed.kind = DemoEventKind::kOperation;
        failed.text = "InitLocalSocket";
        failed.detail = error;
        server->Journal(std::move(failed));
      }
    }
  };
  return step;
}

DemoNarrator::Step DemoNarrator::RegistrationStep() {
  Step step{"registration",
            "every station links to both servers and registers",
            "Each client hub connects to the main server and, 500 ms later, to the backup server, "
            "and announces itself; each server registers one station at a time (about 0.9 s "
            "each).",
            25s,
            true,
            {},
            {}};
  const DemoPlan& plan = network_.plan();
  for (const DemoStationPlan& station : plan.stations) {
    const std::string name = station.name;
    step.checks.push_back(OperationCheck(
        "linked", name, "InitLocalSocket", [](int status) { return status == LINKSTATUS_ALL; },
        [name](int) { return name + " linked to both servers (link status 3)"; },
        name + "'s links to both servers"));
    step.checks.push_back(RegisteredCheck("main", station));
    step.checks.push_back(RegisteredCheck("backup", station));
    auto answers = std::make_shared<int>(0);
    step.checks.push_back({"answers", name, name + "'s host hearing both servers answer its init",
                           [name, answers](const DemoEvent& event) -> Outcome {
                             if (event.kind != DemoEventKind::kInitAnswer || event.host != name) {
                               return {};
                             }
                             if (++*answers < 2) return {};
                             return Seen(name + "'s host heard both servers answer (0x2349 twice)");
                           }});
  }
  const DemoStationPlan& bare = plan.bare;
  step.checks.push_back(ReturnsOne("connected", bare.name, "Connect",
                                   bare.name + ", the bare station, connected to the main server "
                                               "and announced itself",
                                   bare.name + " connecting to the main server"));
  step.checks.push_back(RegisteredCheck("main", bare));
  step.checks.push_back({"answer", bare.name, bare.name + " reading the main server's answer",
                         [name = bare.name](const DemoEvent& event) -> Outcome {
                           if (event.kind != DemoEventKind::kBareAnswer || event.host != name)
                             return {};
                           if (event.record.nCmd != CMD_INIT_ANSWER) {
                             return Failed(
                                 fmt::format("{} read command {} instead of the init answer (2)",
                                             name, event.record.nCmd));
                           }
                           return Seen(name + " read the main server's answer (command 2)");
                         }});

  step.act = [this] {
    for (const DemoStationPlan& station : network_.plan().stations) {
      const int set = station.set;
      network_.station(station.name)
          ->PostOperation("InitLocalSocket",
                          [set](CQVELSocketCtrlWnd& hub) { return hub.InitLocalSocket(0, set); });
    }
    const DemoStationPlan& bare = network_.plan().bare;
    DemoEvent connected;
    connected.kind = DemoEventKind::kOperation;
    connected.host = bare.name;
    connected.text = "Connect";
    connected.result = network_.bare().Connect(bare.address, network_.plan().mainIp, bare.identity,
                                               &connected.detail)
                           ? 1
                           : 0;
    journal_.Append(std::move(connected));
  };
  return step;
}

DemoNarrator::Step DemoNarrator::TaskStep() {
  const DemoStationPlan& ingest = network_.plan().stations.back();
  const GUID task = qv::NewGuid();
  Step step{"task",
            "a task command goes to one station and its answer comes back",
            fmt::format("The main server's host sends task command {} (start an ingest task, task "
                        "{}) to {}, found by its GUID.",
                        kTaskCommand, ShortGuid(task), ingest.name),
            10s,
            false,
            {},
            {}};
  step.checks.push_back(ReturnsOne(
      "sent", "main", "SendSocketCommand",
      fmt::format("The main server sent the task command to {} (SendSocketCommand returned 1)",
                  ingest.name),
      "the main server sending the task command"));
  step.checks.push_back(RecordCheck(
      "received", ingest.name, DemoEventKind::kClientCommand,
      [task](const tagQVELCTaskCmdInfo& record) {
        return IsGeneral(record, kTaskCommand) && record.guidTask == task;
      },
      [name = ingest.name](const tagQVELCTaskCmdInfo& record) {
        return fmt::format("{}'s host received task command {} (0x234A) and answers it", name,
                           record.nCmd);
      },
      ingest.name + "'s host receiving the task command"));
  step.checks.push_back(RecordCheck(
      "answered", "main", DemoEventKind::kServerCommand,
      [task, identity = ingest.identity](const tagQVELCTaskCmdInfo& record) {
        return IsGeneral(record, kTaskAnswer) && record.guidDevice == identity &&
               record.guidTask == task;
      },
      [name = ingest.name](const tagQVELCTaskCmdInfo& record) {
        return fmt::format(
            "The answer came back: the main server's host got command {} from {} for the same "
            "task (0x234B)",
            record.nCmd, name);
      },
      "the answer reaching the main server's host"));
  step.act = [this, command = Command(kTaskCommand, ingest.identity, task)] {
    network_.mainServer().PostOperation("SendSocketCommand", [command](CQVELSocketCtrlWnd& hub) {
      return hub.SendSocketCommand(command);
    });
  };
  return step;
}

DemoNarrator::Step DemoNarrator::BroadcastStep() {
  Step step{"broadcast",
            "a broadcast reaches every station",
            fmt::format("The main server's host broadcasts command {} (CMD_NOTIFY_ALL) to every "
                        "station it links, 400 ms apart.",
                        CMD_NOTIFY_ALL),
            10s,
            false,
            {},
            {}};
  step.checks.push_back(
      ReturnsOne("sent", "main", "SendMessageToAll",
                 "The main server's broadcast is done (SendMessageToAll returned 1)",
                 "the main server's broadcast"));
  for (const DemoStationPlan& station : network_.plan().stations) {
    step.checks.push_back(RecordCheck(
        "received", station.name, DemoEventKind::kClientCommand,
        [](const tagQVELCTaskCmdInfo& record) { return IsGeneral(record, CMD_NOTIFY_ALL); },
        [name = station.name](const tagQVELCTaskCmdInfo&) {
          return name + " received the broadcast (command 28)";
        },
        station.name + " receiving the broadcast"));
  }
  step.act = [this] {
    network_.mainServer().PostOperation("SendMessageToAll", [](CQVELSocketCtrlWnd& hub) {
      return hub.SendMessageToAll(Command(CMD_NOTIFY_ALL, GUID{}, qv::NewGuid()));
    });
  };
  return step;
}

DemoNarrator::Step DemoNarrator::TapeDeckStep() {
  const GUID task = qv::NewGuid();
  Step step{
      "tape-deck",
      "a tape-deck command reaches Tapewright",
      fmt::format("The main server's host sends a tape-deck command (command {}: cue the tape "
                  "for task {}); the hub finds the station named Tapewright.",
                  kCueTape, ShortGuid(task)),
      8s,
      false,
      {},
      {}};
  step.checks.push_back(ReturnsOne("sent", "main", "SendSocketVTRCommand",
                                   "The main server sent it (SendSocketVTRCommand returned 1)",
                                   "the main server sending the tape-deck command"));
  step.checks.push_back(RecordCheck(
      "received", "Tapewright", DemoEventKind::kClientCommand,
      [command = Command(kCueTape, GUID{}, task)](const tagQVELCTaskCmdInfo& record) {
        return record == command;
      },
      [](const tagQVELCTaskCmdInfo& record) {
        return fmt::format(
            "Tapewright, the tape-deck control module, received it unchanged (command {}, 0x234A)",
            record.nCmd);
      },
      "Tapewright receiving the tape-deck command"));
  step.act = [this, command = Command(kCueTape, GUID{}, task)] {
    network_.mainServer().PostOperation("SendSocketVTRCommand", [command](CQVELSocketCtrlWnd& hub) {
      return hub.SendSocketVTRCommand(command);
    });
  };
  return step;
}

DemoNarrator::Step DemoNarrator::MatrixStep() {
  Step step{"matrix",
            "a matrix command reaches Gearwright",
            "The main server's host sends a matrix switcher command (input 3 to output 7, "
            "\"Studio B\"); the hub sends matrix commands to Gearwright, the peripheral device "
            "control module.",
            8s,
            false,
            {},
            {}};
  tagMatrixSendAndREVPara matrix;
  matrix.nMatrixValue1 = 3;
  matrix.nMatrixValue2 = 7;
  SetText(matrix.portInfo.szText1, "Studio B");
  step.checks.push_back(ReturnsOne("sent", "main", "SendSocketMatrixCommand",
                                   "The main server sent it (SendSocketMatrixCommand returned 1)",
                                   "the main server sending the matrix command"));
  step.checks.push_back(RecordCheck(
      "received", "Gearwright", DemoEventKind::kClientCommand,
      [](const tagQVELCTaskCmdInfo& record) {
        return record.nPheCmdType == PHE_CMD_MATRIX && record.matrixPara.nMatrixValue1 == 3 &&
               record.matrixPara.nMatrixValue2 == 7;
      },
      [](const tagQVELCTaskCmdInfo& record) {
        return fmt::format(
            "Gearwright received the matrix command: input {} to output {}, \"{}\" (peripheral "
            "kind 1, 0x234A)",
            record.matrixPara.nMatrixValue1, record.matrixPara.nMatrixValue2,
            GetText(record.matrixPara.portInfo.szText1));
      },
      "Gearwright receiving the matrix command"));
  step.act = [this, matrix] {
    network_.mainServer().PostOperation(
        "SendSocketMatrixCommand",
        [matrix](CQVELSocketCtrlWnd& hub) { return hub.SendSocketMatrixCommand(matrix); });
  };
  return step;
}

DemoNarrator::Step DemoNarrator::SatelliteStep() {
  Step step{"satellite-receiver",
            "a satellite-receiver command reaches Gearwright",
            "The main server's host sends a satellite receiver command (tune receiver 2 to "
            "channel 12, \"Feed East\") to Gearwright.",
            8s,
            false,
            {},
            {}};
  tagSatRecvSendAndRevPara satellite;
  satellite.nSatValue1 = 2;
  satellite.nSatValue2 = 12;
  SetText(satellite.recvInfo.szText1, "Feed East");
  step.checks.push_back(ReturnsOne("sent", "main", "SendSocketSatRevCommand",
                                   "The main server sent it (SendSocketSatRevCommand returned 1)",
                                   "the main server sending the satellite receiver command"));
  step.checks.push_back(RecordCheck(
      "received", "Gearwright", DemoEventKind::kClientCommand,
      [](const tagQVELCTaskCmdInfo& record) {
        return record.nPheCmdType == PHE_CMD_SAT_RECV && record.satRecvPara.nSatValue1 == 2 &&
               record.satRecvPara.nSatValue2 == 12;
      },
      [](const tagQVELCTaskCmdInfo& record) {
        return fmt::format(
            "Gearwright received the satellite receiver command: receiver {}, channel {}, \"{}\" "
            "(peripheral kind 2, 0x234A)",
            record.satRecvPara.nSatValue1, record.satRecvPara.nSatValue2,
            GetText(record.satRecvPara.recvInfo.szText1));
      },
      "Gearwright receiving the satellite receiver command"));
  step.act = [this, satellite] {
    network_.mainServer().PostOperation(
        "SendSocketSatRevCommand",
        [satellite](CQVELSocketCtrlWnd& hub) { return hub.SendSocketSatRevCommand(satellite); });
  };
  return step;
}

DemoNarrator::Step DemoNarrator::ProbeStep() {
  const DemoPlan& plan = network_.plan();
  const DemoStationPlan& bare = plan.bare;
  Step step{"probe",
            "the probe finds a dead station and warns the task monitor",
            bare.name +
                " vanishes with a reset; right away, before the main server has handled the "
                "close, its host runs the liveness probe (400 ms per station).",
            12s,
            false,
            {},
            {}};
  std::set<std::string> live;
  std::set<std::string> liveGuids;
  for (const DemoStationPlan& station : plan.stations) {
    live.insert(station.name);
    liveGuids.insert(GuidToString(station.identity));
  }
  auto probed = std::make_shared<std::set<std::string>>(live);
  step.checks.push_back(
      {"probed", "", "every live station receiving the probe",
       [probed](const DemoEvent& event) -> Outcome {
         if (event.kind != DemoEventKind::kClientCommand || !IsGeneral(event.record, CMD_TEST_LIVE))
           return {};
         if (probed->erase(event.host) == 0 || !probed->empty()) return {};
         return Seen("Every live station received the probe (command 3) and stays linked");
       }});
  step.checks.push_back(
      {"dead", "main", "the main server's host hearing of the dead station (0x2364)",
       [bare, liveGuids](const DemoEvent& event) -> Outcome {
         if (event.kind != DemoEventKind::kDeadStations || event.host != "main") return {};
         const std::string guid = GuidToString(bare.identity);
         if (event.names != std::vector<std::string>{bare.name} ||
             event.guids != std::vector<std::string>{guid}) {
           return Failed("the probe removed " + Joined(event.names) + " instead of " + bare.name +
                         " alone");
         }
         return Seen(fmt::format(
             "The probe found {} dead and removed it; the main server's host was told (0x2364: "
             "{}, {})",
             bare.name, bare.name, guid));
       }});
  step.checks.push_back(
      {"warned", "Jobwright", "Jobwright, the task monitor, being warned",
       [bare](const DemoEvent& event) -> Outcome {
         if (event.kind != DemoEventKind::kClientCommand || event.host != "Jobwright" ||
             !IsGeneral(event.record, CMD_DEAD_WARN)) {
           return {};
         }
         const std::string names = GetText(event.record.matrixPara.pointList.szText);
         if (names != bare.name + ";") {
           return Failed("Jobwright was warned of \"" + names + "\" instead of \"" + bare.name +
                         ";\"");
         }
         return Seen("Jobwright, the task monitor, was warned: \"" + names +
                     "\" (command 39, 0x234A)");
       }});
  step.checks.push_back(
      {"database", bare.name, "the device database marking " + bare.name + " not enabled",
       [this, bare](const DemoEvent& event) -> Outcome {
         if (event.kind != DemoEventKind::kDeadStations || event.host != "main") return {};
         // The probe marks the device before it tells the owner.
         CQVELCDBControl db;
         std::vector<SQVELCDeviceInfo> devices;
         if (db.OpenQVELManageDB(network_.databaseNode()) == 0 || !db.ListDevices(&devices).ok()) {
           return Failed("cannot read the device database: " + db.LastStatus().message);
         }
         for (const SQVELCDeviceInfo& device : devices) {
           if (device.guidDevice != bare.identity) continue;
           if (device.nIfEnable != 0)
             return Failed(bare.name + " is still enabled in the database");
           return Seen("The device database now lists " + bare.name + " as not enabled");
         }
         return Failed(bare.name + " is missing from the device database");
       }});
  step.act = [this] {
    StationThread& server = network_.mainServer();
    server.Post([this, &server] {
      network_.bare().Vanish();
      // Long enough for the reset to reach the server's socket; its close event waits behind
      // this work on the server's thread.
      std::this_thread::sleep_for(100ms);
      server.Hub().SendTestLiveMessage();
    });
  };
  return step;
}

DemoNarrator::Step DemoNarrator::DropStep() {
  Step step{"drop-main-link",
            "the main server has every station drop its main link",
            fmt::format("The main server's host broadcasts command {} (CMD_DROP_MAIN_LINK); each "
                        "station closes its main link and keeps its backup link.",
                        CMD_DROP_MAIN_LINK),
            10s,
            false,
            {},
            {}};
  step.checks.push_back(ReturnsOne("sent", "main", "SendMessageToAll",
                                   "The main server's order went out (SendMessageToAll returned 1)",
                                   "the main server's drop order"));
  // Only device lists after the order count: the table before it still holds everyone.
  auto ordered = std::make_shared<bool>(false);
  for (const DemoStationPlan& station : network_.plan().stations) {
    step.checks.push_back(
        {"dropped", station.name, station.name + " dropping its main link",
         [ordered, station](const DemoEvent& event) -> Outcome {
           if (event.kind == DemoEventKind::kOperation && event.host == "main" &&
               event.text == "SendMessageToAll") {
             *ordered = true;
           }
           if (!*ordered || event.kind != DemoEventKind::kLinks || event.host != "main") return {};
           if (FindLink(event, station.identity) != nullptr) return {};
           return Seen(station.name + " dropped its main link; the main server saw it go");
         }});
  }
  step.act = [this] {
    network_.mainServer().PostOperation("SendMessageToAll", [](CQVELSocketCtrlWnd& hub) {
      return hub.SendMessageToAll(Command(CMD_DROP_MAIN_LINK));
    });
  };
  return step;
}

DemoNarrator::Step DemoNarrator::FailoverStep() {
  const DemoStationPlan& tape = network_.plan().stations.front();
  const GUID task = qv::NewGuid();
  Step step{"failover",
            "a station's send fails over to the backup server",
            fmt::format("With its main link down, {}'s host sends a status report (command {}) "
                        "to its server.",
                        tape.name, kStatusReport),
            8s,
            false,
            {},
            {}};
  step.checks.push_back(ReturnsOne("sent", tape.name, "SendSocketCommand",
                                   tape.name + "'s send went out (SendSocketCommand returned 1)",
                                   tape.name + "'s send"));
  step.checks.push_back(RecordCheck(
      "backup", "backup", DemoEventKind::kServerCommand,
      [task, identity = tape.identity](const tagQVELCTaskCmdInfo& record) {
        return IsGeneral(record, kStatusReport) && record.guidDevice == identity &&
               record.guidTask == task;
      },
      [name = tape.name](const tagQVELCTaskCmdInfo&) {
        return "It reached the backup server's host (0x234B): " + name +
               "'s send failed over to the backup server";
      },
      "the report reaching the backup server's host"));
  step.checks.back().station = tape.name;
  step.act = [this, name = tape.name, report = Command(kStatusReport, tape.identity, task)] {
    network_.station(name)->PostOperation("SendSocketCommand", [report](CQVELSocketCtrlWnd& hub) {
      return hub.SendSocketCommand(report);
    });
  };
  return step;
}

DemoNarrator::Step DemoNarrator::RelinkStep() {
  Step step{"relink",
            "on the backup server's word every station links to the main server again",
            fmt::format("The backup server's host broadcasts command {} (CMD_RELINK_MAIN); each "
                        "station connects to the main server again and registers anew.",
                        CMD_RELINK_MAIN),
            20s,
            false,
            {},
            {}};
  step.checks.push_back(
      ReturnsOne("sent", "backup", "SendMessageToAll",
                 "The backup server's order went out (SendMessageToAll returned 1)",
                 "the backup server's re-link order"));
  for (const DemoStationPlan& station : network_.plan().stations) {
    struct Progress {
      bool answered = false;
      std::string registeredAs;  // "Tapewright (127.x.y.z)" once the main server lists it
    };
    auto progress = std::make_shared<Progress>();
    step.checks.push_back(
        {"relinked", station.name,
         station.name + " linking to the main server again and hearing its answer",
         [progress, station](const DemoEvent& event) -> Outcome {
           if (event.kind == DemoEventKind::kInitAnswer && event.host == station.name) {
             progress->answered = true;
           } else if (event.kind == DemoEventKind::kLinks && event.host == "main") {
             const DemoLink* link = FindLink(event, station.identity);
             if (link != nullptr && link->name == station.name) {
               progress->registeredAs = link->name + " (" + link->address + ")";
             }
           } else {
             return {};
           }
           if (!progress->answered || progress->registeredAs.empty()) return {};
           return Seen(station.name + " linked to the main server again, registered as " +
                       progress->registeredAs + ", and heard its answer");
         }});
  }
  step.act = [this] {
    network_.backupServer().PostOperation("SendMessageToAll", [](CQVELSocketCtrlWnd& hub) {
      return hub.SendMessageToAll(Command(CMD_RELINK_MAIN));
    });
  };
  return step;
}
