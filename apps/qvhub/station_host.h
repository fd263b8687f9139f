// A station host, for either role: one hub on the main thread (the hub window's thread) with an
// owner window that prints, and the loop that carries out commands read from standard input
// (interactive) while the hub's socket events and the workers' notifications keep flowing. In
// every mode SIGTERM and SIGINT end the loop with the hub's orderly stop and SIGHUP restarts the
// role; in service mode standard input is not read and a role that cannot start ends the
// program. The service manager (sd_notify) hears of readiness, status, the stop and the
// watchdog's pings from the same loop.
// Only on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "db/QVELCDBControl.h"
#include "host_options.h"
#include "host_output.h"
#include "host_owner.h"
#include "hub/QVELSocketCtrlWnd.h"
#include "service_notifier.h"
#include "station_signals.h"
#include "uilib/messagebox.h"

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
  int Stop(int status);

  const StationHostMode mode_;
  StationSignals signals_;  // first: the hub's threads must inherit the blocked signals
  ServiceNotifier notifier_;
  HostOutput output_;
  HostOwnerWindow owner_;
  std::unique_ptr<CQVELSocketCtrlWnd> hub_;
  std::map<std::string, Command> commands_;
  ns_QVCommCtrl::MessageBoxSink previousSink_;

  // The role that Init opened last, what it gave, and why it failed (empty when it did not).
  int role_ = -1;
  int set_ = 0;
  QVELC_SOCKET_LINKSTATUS status_ = LINKSTATUS_NONE;
  QVELC_SOCKET_LINKSTATUS shownLinkStatus_ = LINKSTATUS_NONE;  // the last status event's
  std::string failure_;
  std::string listeningAddress_;  // the server role's, as stored when it was opened
  bool ready_ = false;            // READY=1 was sent
  std::string shownStatus_;       // the last STATUS= sent
  std::string pendingInput_;      // input read but not yet a whole line
  bool skippingLongLine_ = false;
};

// The commands that both roles offer (qvhub.md): send, broadcast, vtr, matrix, satrecv, probe,
// links, show, clear, break, release, init, setlocalip.
void AddStationCommands(StationHost& host);
