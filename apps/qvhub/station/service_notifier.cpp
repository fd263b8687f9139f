// The station's messages to the service manager.
#include "apps/qvhub/station/service_notifier.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <fmt/format.h>

#include <cstdint>

ServiceNotifier::ServiceNotifier() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdogInterval_ = std::chrono::milliseconds(std::max<std::uint64_t>(usec / 2000, 1));
  }
}

void ServiceNotifier::Notify(const std::string& state) {
  sd_notify(0, state.c_str());  // nothing to do when there is no manager to tell
}

void ServiceNotifier::Ready(const std::string& status) {
  Notify("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::Status(const std::string& status) {
  Notify("STATUS=" + status);
}

void ServiceNotifier::Reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  Notify(fmt::format("RELOADING=1\nMONOTONIC_USEC={}\nSTATUS=restarting the role", usec));
}

void ServiceNotifier::Stopping(const std::string& status) {
  Notify("STOPPING=1\nSTATUS=" + status);
}

void ServiceNotifier::WatchdogPing() {
  Notify("WATCHDOG=1");
}
