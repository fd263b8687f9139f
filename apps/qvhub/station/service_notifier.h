// What a station tells the service manager that started it (sd_notify): readiness with a status
// line, a reload in progress, the stop, and the watchdog's pings. Without NOTIFY_SOCKET in the
// environment every call does nothing. A message never waits: one that the manager's socket
// cannot take at once is dropped and counted, and the last readiness and status dropped are
// sent again by Retry (the station's tick), so that a manager that reads late still learns them.
// Only on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ServiceNotifier {
 public:
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // READY=1 with STATUS=status.
  void Ready(const std::string& status);
  void Status(const std::string& status);
  // RELOADING=1 (the role restarts; Ready follows).
  void Reloading();
  // STOPPING=1 with STATUS=status: "stopping", or why the station ends (the line that
  // systemctl status keeps showing once it has gone).
  void Stopping(const std::string& status);
  void WatchdogPing();
  // Sends again the readiness and the status that were dropped, if any.
  void Retry();
  // How often to ping: half the manager's WatchdogSec; zero when no watchdog is asked for.
  std::chrono::milliseconds WatchdogInterval() const { return watchdogInterval_; }
  // Messages the manager's socket could not take (its queue full), since the start.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  // Sends state; false when it was dropped.
  bool Notify(const std::string& state);

  std::chrono::milliseconds watchdogInterval_{0};
  int socket_ = -1;   // a datagram socket, not blocking; -1 without a manager
  std::string path_;  // NOTIFY_SOCKET ('@': the abstract namespace)
  std::uint64_t dropped_ = 0;
  bool readyUnsent_ = false;
  std::string statusUnsent_;  // empty when none waits
};
