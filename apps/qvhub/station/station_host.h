// A station host, for either role: one hub on the main thread (the hub window's thread) with an
// owner window that prints, and the loop that carries out commands read from standard input
// (interactive) while the hub's socket events and the workers' notifications keep flowing. In
// every mode SIGTERM and SIGINT end the loop with the hub's orderly stop and SIGHUP restarts the
// role; in service mode standard input is not read and a role that cannot start ends the
// program. The service manager (sd_notify) hears of readiness, status, the stop and the
// watchdog's pings from the same loop. The same loop serves the station's control socket
// (commands from another terminal, answered to their asker; watchers that follow the events)
// and, with --http or --metrics, answers its HTTP console (console/console.h) on that loop; a
// client station looks at its links four times a second and prints a status event when one
// has come or gone.
// Only on the main thread.
#pragma once

#include <poll.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/uilib/messagebox.h>
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/station_signals.h"
#include "apps/qvhub/console/console.h"
#include "apps/qvhub/control/control_server.h"
#include "apps/qvhub/control/line_reader.h"
#include "apps/qvhub/station/host_output.h"
#include "apps/qvhub/station/host_owner.h"
#include "apps/qvhub/station/paced_call.h"
#include "apps/qvhub/station/refusal_notes.h"
#include "apps/qvhub/station/service_notifier.h"
#include "apps/qvhub/station/station_console.h"
#include "apps/qvhub/station/station_report.h"

class StationHost {
 public:
  // A command's work: args is the rest of the line after the command word (trimmed). It prints
  // its result, or an error for arguments it cannot use.
  using Command = std::function<void(const std::string& args)>;

  explicit StationHost(StationHostMode mode);
  ~StationHost();
  StationHost(const StationHost&) = delete;
  StationHost& operator=(const StationHost&) = delete;

  // Creates the hub over the database (its window, workers and dialogs). False when it cannot be
  // created (the database could not be opened).
  bool Create(const DBsSetNode& node);
  // InitLocalSocket, followed by its status line (with the reason when nothing could be opened).
  // The role and set become the ones SIGHUP restarts.
  QVELC_SOCKET_LINKSTATUS Init(int role, int set);
  // Carries out commands until "quit", the end of input (interactive), SIGTERM or SIGINT, then
  // destroys the hub. Returns the exit status: 0, or 1 in service mode when the role could not
  // start (the reason reported on standard error).
  int Run();

  // Adds the command word (a later one replaces an earlier one of the same word).
  void AddCommand(const std::string& word, Command command);

  CQVELSocketCtrlWnd& Hub() { return *hub_; }
  HostOutput& Output() { return output_; }
  // The role and set that Init opened last (-1 before).
  int Role() const { return role_; }
  int Set() const { return set_; }

  // ---- watching the station from elsewhere ----
  // Opens the station's control socket at path, before Create: kExitOk, or 1 (reported) when
  // another station runs on the path. A socket that cannot be made for another reason is named
  // on standard error and the station runs without one.
  int OpenControl(const std::string& path);
  // Serves the console (--http, or the stored Http listen) and the metrics (--metrics; with
  // the console when both name the same place): kExitOk, or 1 or 2 (reported).
  int ServeHttp();
  // The control socket and the HTTP side, as the mode asks: kExitOk or 1 (reported).
  int OpenWatching(const std::string& controlPath);
  // The status command's answer: role, addresses, links, counts, uptime, pacing.
  nlohmann::ordered_json StationReport();
  // The metrics text now.
  std::string RenderMetrics();
  // Carries out one line of a control client as the control socket does: its answers (one JSON
  // event each) go to answers instead of standard output, the window's messages are handled
  // after it, and "quit" is answered with its result before false is returned. A line that
  // holds a control character is refused with an error and not carried out.
  bool ExecuteAnswering(ControlServer::ClientId client, const std::string& line,
                        HostOutput::LineSink answers);
  // A paced operation of the server role (a broadcast, a probe; a send of code 3, 20, 21 or
  // 28): call runs on the paced thread while the loop goes on, and its result (word, value) goes
  // to its asker once it returns. Meanwhile the asker's later lines, standard input and the
  // other clients' commands wait, but status, links, metrics and watch are answered. In another
  // role, or without the paced thread, it runs at once.
  void RunPaced(const std::string& word, PacedCall::Call call);
  // For a caller of ExecuteAnswering without the loop (the fuzz target): waits for a paced call
  // that runs and hands its result to answers, as the control socket hands it to its asker.
  void AwaitPacedCall(HostOutput::LineSink answers);
  // The watch command: the control client that sent it gets every event from now on. False when
  // the command did not come from the control socket.
  bool WatchFromAsker();
  // Carries out one command line whose answers (one JSON event each) are returned instead of
  // printed: the console's actions. A paced call it starts (a probe) answers the console's
  // action once it has returned, its result among the answers (Console::FinishAction).
  std::vector<std::string> ExecuteCollecting(const std::string& line);
  // A paced call runs now: commands that act wait for its end.
  bool PacedCallRunning() const { return paced_.Running(); }

 private:
  // Carries out one input line; false for "quit".
  bool Execute(const std::string& line);
  // Reads what standard input holds and carries out its whole lines; false once told to quit
  // or at the end of input.
  bool ReadInput();
  // Handles the signals taken from the pipe; false once told to stop.
  bool HandleSignals();
  // SIGHUP: releases the role and opens it again with the settings as stored now.
  void RestartRole();
  // The status line for the service manager.
  std::string StatusSummary(QVELC_SOCKET_LINKSTATUS status) const;
  // The periodic tick: the watchdog's ping, a changed status for the service manager, and a
  // status event when a client's link came or went.
  void Tick();
  // A client station's status event when one of its links has come or gone.
  void LookAtLinks();
  // What the station knows of itself for its report and metrics.
  StationFacts Facts() const;
  // One line from the control socket, answered to its client (or held back while a paced call
  // runs); kStop for "quit".
  ControlServer::LineOutcome ExecuteFromControl(ControlServer::ClientId client,
                                                const std::string& line);
  // Carries out the lines of standard input that wait, while no paced call runs; false once
  // told to quit or at the end of input.
  bool TakeInput();
  // The paced call has returned: its result to its asker, then the commands that waited for
  // it. False once one of them told the station to stop.
  bool FinishPacedCall();
  // Sends every event to the control socket's watchers and the console's stream.
  void ConnectWatchers();
  // Ends the HTTP side at once.
  void StopHttp();
  int Stop(int status);
  // ppoll on the loop's descriptors; what waits for standard output is written first when none
  // is ready.
  int WaitForWork(pollfd* watched, int count);

  const StationHostMode mode_;
  StationSignals signals_;  // first: the hub's threads must inherit the blocked signals
  ServiceNotifier notifier_;
  HostOutput output_;
  HostOwnerWindow owner_;
  // Before the hub: the hub's threads print to the watchers until the hub has gone.
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<ControlServer> controlLock_;  // a control that has no socket, for its lock
  StationConsole consoleStation_{*this};
  std::unique_ptr<Console> console_;         // the console, with /metrics
  std::unique_ptr<Console> metricsConsole_;  // /metrics alone, at a place of its own
  std::unique_ptr<CQVELSocketCtrlWnd> hub_;
  std::map<std::string, Command> commands_;
  ns_QVCommCtrl::MessageBoxSink previousSink_;

  // The role that Init opened last, what it gave, and why it failed (empty when it did not).
  int role_ = -1;
  int set_ = 0;
  QVELC_SOCKET_LINKSTATUS status_ = LINKSTATUS_NONE;
  std::string failure_;
  std::string listeningAddress_;                  // the server role's, as stored when it was opened
  StoredServerPorts serverPorts_;                 // the server role's ports, likewise
  settings::ClientSettings clientSet_;            // the client role's, as stored when it was opened
  StoredClientLink clientLink_;                   // how the client role's links go, likewise
  int shownLinkStatus_ = -1;                      // the last status event's
  std::optional<ControlServer::ClientId> asker_;  // while a control line is carried out
  // The paced call that runs, the command word it answers and its asker (none: standard input).
  PacedCall paced_;
  std::string pacedWord_;
  std::optional<ControlServer::ClientId> pacedAsker_;
  bool consoleAsking_ = false;    // an action of the console is carried out now
  bool pacedForConsole_ = false;  // the paced call is an action of the console
  const std::int64_t startedMs_;
  bool ready_ = false;         // READY=1 was sent
  std::string shownStatus_;    // the last STATUS= sent
  LineReader input_;           // standard input: '\r' kept, an over-long line skipped
  RefusalNotes refusalNotes_;  // refused stations on standard error, one line per source a minute
  bool skippingLongLine_ = false;
  bool inputEnded_ = false;          // its end was read (a quit once its lines are carried out)
  bool quitAfterPacedCall_ = false;  // the last line of input started a paced call
};

// The commands that both roles offer (qvhub.md): send, broadcast, vtr, matrix, satrecv, probe,
// show, clear, break, release, init, setlocalip, setclient, and the monitoring commands below.
void AddStationCommands(StationHost& host);
// The commands that watch the station: status, links, metrics, watch.
void AddMonitorCommands(StationHost& host);
