// DemoJournal: everything the demo network's hosts saw (notifications, dialog lines, results of
// host operations), in the order they saw it, for the narrator to wait on.
// Safe to call from any thread: the hub threads append, the narrator waits and reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/records.h>

using DemoClock = std::chrono::steady_clock;

enum class DemoEventKind {
  kInitAnswer,     // 0x2349 reached a station's owner
  kClientCommand,  // 0x234A reached a station's owner (record)
  kServerCommand,  // 0x234B reached a server's owner (record)
  kDeadStations,   // 0x2364 reached a server's owner (guids, names)
  kLinkInfo,       // a line was added to a server's information dialog (text)
  kLinks,          // a server's device list was refreshed (links: the dialog's copy of the table)
  kMessageBox,     // a message box was shown (text)
  kOperation,      // a host operation returned (text: its name, result)
  kBareAnswer,     // the bare station read a record from its server (record)
};

// One entry of a server's link table as its information dialog holds it.
struct DemoLink {
  std::string name;     // empty until the station has registered
  std::string address;  // dotted text
  GUID guid;            // null until the station has registered
};

struct DemoEvent {
  DemoEventKind kind = DemoEventKind::kOperation;
  std::string host;                // who saw it: "main", "backup" or a station's name
  tagQVELCTaskCmdInfo record;      // kClientCommand, kServerCommand, kBareAnswer
  std::vector<std::string> guids;  // kDeadStations
  std::vector<std::string> names;  // kDeadStations
  std::vector<DemoLink> links;     // kLinks
  std::string text;                // kLinkInfo, kMessageBox; kOperation: the operation
  int result = 0;                  // kOperation
  std::string detail;              // kOperation: why it failed, when it says
  DemoClock::time_point when{};    // set by Append
};

class DemoJournal {
 public:
  void Append(DemoEvent event);
  // The events after the first *next ones, waiting until there are some, `until` passes or the
  // journal is interrupted; *next moves past what is returned.
  std::vector<DemoEvent> WaitNew(std::size_t* next, DemoClock::time_point until);
  // The number of events so far: where a step starts to look.
  std::size_t Size();
  // Wakes every waiter for good (the user asked the demo to stop). Any thread, also a signal
  // watcher.
  void Interrupt();
  bool Interrupted();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DemoEvent> events_;  // guarded by mutex_
  bool interrupted_ = false;       // guarded by mutex_
};
