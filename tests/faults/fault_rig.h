// The fault-injection rig: qvhub processes with their own homes, their output kept as a list of
// JSON events that a test can search and wait on, and the /proc figures of a running process
// (open descriptors, memory). Every object belongs to the test's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qvelsocketctrl/platform/guid.h>
#include "tests/server/host_process.h"

namespace faulttest {

using nlohmann::json;
using EventMatch = std::function<bool(const json&)>;

// A folder for one qvhub process (its registry store, device database and logs), removed
// afterwards.
class HostHome {
 public:
  HostHome();
  ~HostHome();
  HostHome(const HostHome&) = delete;
  HostHome& operator=(const HostHome&) = delete;
  const std::string& path() const { return path_; }
  std::string DefaultDb() const { return "sqlite:" + path_ + "/devices.db"; }
  std::string LogDir() const { return path_ + "/logs/"; }

 private:
  std::string path_;
};

// Runs a qvhub admin command to its end; true on exit status 0 (the failure is reported to
// gtest with the command's standard error).
bool Admin(const std::vector<std::string>& args);

// A running qvhub server or client with --json: every output line is kept, in order.
class Host {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool Start(const std::vector<std::string>& args);
  int pid() const { return process_.pid(); }
  // Reads whatever output is ready now.
  void Pump();
  // The first event at index from or later that matches, reading output for up to timeout.
  std::optional<json> WaitFor(const EventMatch& match, std::chrono::milliseconds timeout,
                              std::size_t from = 0);
  // The same, giving the event's index in events().
  std::optional<std::size_t> WaitForIndex(const EventMatch& match,
                                          std::chrono::milliseconds timeout, std::size_t from = 0);
  // The number of events read so far (a mark for WaitFor's from).
  std::size_t Mark() {
    Pump();
    return events_.size();
  }
  const std::vector<json>& events() const { return events_; }
  std::vector<json> All(const EventMatch& match) const;
  // Writes one command line and returns its result event's value (nullopt when no result came).
  std::optional<json> Call(const std::string& line,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Writes the command lines at once and returns their result values in order (fewer when some
  // result did not come within the time-out).
  std::vector<json> CallAll(const std::vector<std::string>& lines,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The link table (the links command's array).
  std::optional<json> Links();
  // Quits and waits for the exit status.
  std::optional<int> Quit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Kills the process at once (SIGKILL) and reaps it.
  void Kill();
  std::string Errors() { return process_.Errors(); }

 private:
  void Keep(const std::string& line);

  servertest::HostProcess process_;
  std::vector<json> events_;
  bool stopped_ = false;
};

// Matches an event of kind whose field has the value (or any value when value is null).
EventMatch EventIs(const std::string& kind, const std::string& field = "",
                   const json& value = json());
// Matches an owner notification msg whose record's guidDevice is the station's.
EventMatch OwnerRecordOf(int msg, const GUID& station);

// A server host listening on ip (port 5000) over its home's database (or db when given).
bool StartServer(Host& host, const HostHome& home, const std::string& ip,
                 const std::string& db = "");
// A client host on parameter set 1 for a station called name with identity guid, added to the
// database first; waits for its status line and returns it (nullopt when none came).
std::optional<int> StartClient(Host& host, const HostHome& home, const std::string& name,
                               const GUID& guid, const std::string& serverIp,
                               const std::string& backServerIp, const std::string& clientIp,
                               const std::string& db = "");

// The number of descriptors a process has open (-1 when /proc cannot tell).
int OpenDescriptors(int pid);
// A "Vm...:" figure of /proc/PID/status in KiB (-1 when missing).
long MemoryKb(int pid, const std::string& field);
// Waits until OpenDescriptors(pid) == expected; the last count seen.
int WaitForDescriptors(int pid, int expected, std::chrono::milliseconds timeout);

// The lines of a UTF-16LE trace file, without their line ends.
std::vector<std::string> TraceLines(const std::string& path);

// A GUID that carries a sequence number (in its first part), to tell records apart in the
// tests' task fields.
GUID SequenceGuid(std::uint32_t sequence);
// The sequence number of a GUID made by SequenceGuid, or nullopt.
std::optional<std::uint32_t> SequenceOf(const std::string& guidText);

// JSON text of a record for the send command.
std::string RecordJson(int nCmd, const GUID& device, const GUID& task = GUID{});

}  // namespace faulttest
