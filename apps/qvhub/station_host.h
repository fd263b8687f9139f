// A station host, for either role: one hub on the main thread (the hub window's thread) with an
// owner window that prints, and the loop that carries out commands read from standard input while
// the hub's socket events and the workers' notifications keep flowing.
// Only on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "db/QVELCDBControl.h"
#include "host_output.h"
#include "host_owner.h"
#include "hub/QVELSocketCtrlWnd.h"
#include "uilib/messagebox.h"

class StationHost {
 public:
  // A command's work: args is the rest of the line after the command word (trimmed). It prints
  // its result, or an error for arguments it cannot use.
  using Command = std::function<void(const std::string& args)>;

  explicit StationHost(bool json);
  ~StationHost();
  StationHost(const StationHost&) = delete;
  StationHost& operator=(const StationHost&) = delete;

  // Creates the hub over the database (its window, workers and dialogs). False when it cannot be
  // created (the database could not be opened).
  bool Create(const DBsSetNode& node);
  // InitLocalSocket, followed by its status line.
  QVELC_SOCKET_LINKSTATUS Init(int role, int set);
  // Carries out commands until "quit" or the end of input, then destroys the hub. Returns the
  // exit status (0).
  int Run();

  // Adds the command word (a later one replaces an earlier one of the same word).
  void AddCommand(const std::string& word, Command command);

  CQVELSocketCtrlWnd& Hub() { return *hub_; }
  HostOutput& Output() { return output_; }

 private:
  // Carries out one input line; false for "quit".
  bool Execute(const std::string& line);

  HostOutput output_;
  HostOwnerWindow owner_;
  std::unique_ptr<CQVELSocketCtrlWnd> hub_;
  std::map<std::string, Command> commands_;
  ns_QVCommCtrl::MessageBoxSink previousSink_;
};

// The commands that both roles offer (qvhub.md): send, broadcast, vtr, matrix, satrecv, probe,
// links, show, clear, break, release, init, setlocalip.
void AddStationCommands(StationHost& host);
