// What a station tells the service manager that started it (sd_notify): readiness with a status
// line, a reload in progress, the stop, and the watchdog's pings. Without NOTIFY_SOCKET in the
// environment every call does nothing.
// Only on the main thread.
#pragma once

#include <chrono>
#include <string>

class ServiceNotifier {
 public:
  ServiceNotifier();

  // READY=1 with STATUS=status.
  void Ready(const std::string& status);
  void Status(const std::string& status);
  // RELOADING=1 (the role restarts; Ready follows).
  void Reloading();
  // STOPPING=1 with STATUS=status: "stopping", or why the station ends (the line that
  // systemctl status keeps showing once it has gone).
  void Stopping(const std::string& status);
  void WatchdogPing();
  // How often to ping: half the manager's WatchdogSec; zero when no watchdog is asked for.
  std::chrono::milliseconds WatchdogInterval() const { return watchdogInterval_; }

 private:
  void Notify(const std::string& state);

  std::chrono::milliseconds watchdogInterval_{0};
};
