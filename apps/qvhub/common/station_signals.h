// SIGTERM, SIGINT and SIGHUP for a station host: each signal becomes a byte on a pipe that the
// host's loop watches, so that the orderly stop (or the role's restart) runs on the hub window's
// thread, between two events. The signals stay blocked except while the loop waits (WaitMask),
// and threads started afterwards (the hub's) inherit the block, so no worker is interrupted.
// One at a time; construct, read and destroy on the main thread, before the hub's threads start.
#pragma once

#include <csignal>
#include <vector>

class StationSignals {
 public:
  StationSignals();   // blocks the signals and installs the handlers
  ~StationSignals();  // drops signals still pending, puts the handlers and the mask back
  StationSignals(const StationSignals&) = delete;
  StationSignals& operator=(const StationSignals&) = delete;

  // Readable while a signal is waiting to be taken; -1 when the pipe could not be made.
  int fd() const;
  // The mask to wait with (ppoll): the signals let through.
  const sigset_t* WaitMask() const { return &waitMask_; }
  // The signals that arrived since the last call, in order.
  std::vector<int> Take();

 private:
  struct sigaction previous_[3] = {};
  sigset_t previousMask_;
  sigset_t waitMask_;
};

// For the commands that follow something until stopped (log -f, watch): SIGINT and SIGTERM
// blocked from now on and readable on the descriptor returned (-1 when it could not be made),
// so that one that comes while the first lines are printed still ends the command in order.
int StopSignalFd();
