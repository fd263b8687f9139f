// DeviceMarks: the enabled flags the server role writes into the device database for its
// stations, written so that a busy or unreachable database loses none of them. A mark is tried at
// once on the caller's thread (with the component's short busy wait); one that fails for a reason
// that may pass (another writer holds the database, the server is away) is retried on a thread of
// its own with a pause that doubles from kFirstPauseMs up to kMaxPauseMs, at most kMaxAttempts
// times in all (the first attempt included), by a clock that a test may give. The latest
// mark of a device wins: it replaces one still waiting, and a mark overtaken by a later one while
// it was written is written again with the later flag. For each device whose mark fails, the
// first failure is reported once, and then its success or the end of its retries.
//
// Threads: Mark from any thread. The retries run on their own thread, started at the first
// failure. Stop runs on the thread that owns the hub's windows: it handles messages sent to them
// while it waits, for a report may be on its way to one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "platform/sync.h"
#include "server/retry_clock.h"

class DeviceMarks {
 public:
  static constexpr int kFirstPauseMs = 250;
  static constexpr int kMaxPauseMs = 30000;
  static constexpr int kMaxAttempts = 20;  // about seven minutes in all

  enum class Outcome {
    kFailing,  // the first attempt failed; it is retried
    kWritten,  // written after attempts failed
    kGivenUp,  // the retries ended without writing it (or the device is gone)
  };
  // A report: the link the mark is for, the flag, the outcome, the attempts made, and the
  // database's reason for the last failure ("" for kWritten).
  using Report = std::function<void(const tagSocketLinkInfo& link, int flag, Outcome outcome,
                                    int attempts, const std::string& reason)>;

  // db and clock outlive this object; report is called on the thread that found the outcome.
  // The retries go by clock (the steady clock unless a test gives its own).
  DeviceMarks(CQVELCDBControl* db, Report report, RetryClock& clock = RetryClock::Steady());
  ~DeviceMarks();
  DeviceMarks(const DeviceMarks&) = delete;
  DeviceMarks& operator=(const DeviceMarks&) = delete;

  // Marks link.guidDevice enabled (flag non-zero) or not.
  void Mark(const tagSocketLinkInfo& link, int flag) EXCLUDES(mutex_);
  // Ends the retries; marks still waiting are given up without a report.
  void Stop() EXCLUDES(mutex_);

 private:
  // A device with a mark being written or waiting. Guarded by mutex_.
  struct Device {
    tagSocketLinkInfo link;
    int flag = 0;
    std::uint64_t ticket = 0;  // the latest mark's
    int writers = 0;           // Mark calls writing it now
    bool queued = false;       // waits for (or is in) a retry
    bool retrying = false;     // the retry thread writes it now
    int attempts = 0;
    RetryClock::TimePoint due;
  };

  static DWORD RetryMain(void* self);
  void RunRetries() EXCLUDES(mutex_);
  // Puts a device's failed mark in the retry queue (false when stopping: it is given up).
  bool Queue(Device& device) REQUIRES(mutex_);
  void Forget(const std::string& key) REQUIRES(mutex_);

  CQVELCDBControl* const db_;
  const Report report_;
  RetryClock& clock_;

  Mutex mutex_;
  std::map<std::string, Device> devices_ GUARDED_BY(mutex_);  // by GUID text
  std::uint64_t tickets_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  HANDLE thread_ GUARDED_BY(mutex_) = nullptr;
  HANDLE wake_ = nullptr;  // auto-reset: a retry is due sooner, or the stop; set once
};
