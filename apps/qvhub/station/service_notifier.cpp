// The station's messages to the service manager.
#include "apps/qvhub/station/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

ServiceNotifier::ServiceNotifier() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdogInterval_ = std::chrono::milliseconds(std::max<std::uint64_t>(usec / 2000, 1));
  }
  const char* path = std::getenv("NOTIFY_SOCKET");
  // A path, or a name in the abstract namespace; any other form (vsock:) is not spoken here.
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  if (std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
  path_ = path;
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

ServiceNotifier::~ServiceNotifier() {
  if (socket_ >= 0) ::close(socket_);
}

bool ServiceNotifier::Notify(const std::string& state) {
  if (socket_ < 0) return true;  // nothing to do when there is no manager to tell
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path_.copy(address.sun_path, path_.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  // Never waits: a manager that does not read its socket must not stop the station.
  const ssize_t sent = ::sendto(socket_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent == static_cast<ssize_t>(state.size())) return true;
  ++dropped_;
  return false;
}

void ServiceNotifier::Ready(const std::string& status) {
  const bool sent = Notify("READY=1\nSTATUS=" + status);
  readyUnsent_ = !sent;
  statusUnsent_ = sent ? std::string() : status;
}

void ServiceNotifier::Status(const std::string& status) {
  statusUnsent_ = Notify("STATUS=" + status) ? std::string() : status;
}

void ServiceNotifier::Retry() {
  if (!readyUnsent_ && statusUnsent_.empty()) return;
  std::string state = readyUnsent_ ? "READY=1" : "";
  if (!statusUnsent_.empty()) state += (state.empty() ? "" : "\n") + ("STATUS=" + statusUnsent_);
  if (!Notify(state)) return;
  readyUnsent_ = false;
  statusUnsent_.clear();
}

void ServiceNotifier::Reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  // Its time is of now: it is not sent again; the readiness that follows is.
  readyUnsent_ = false;
  Notify(fmt::format("RELOADING=1\nMONOTONIC_USEC={}\nSTATUS=restarting the role", usec));
}

void ServiceNotifier::Stopping(const std::string& status) {
  readyUnsent_ = false;
  statusUnsent_.clear();
  Notify("STOPPING=1\nSTATUS=" + status);
}

void ServiceNotifier::WatchdogPing() {
  Notify("WATCHDOG=1");  // the next ping is its retry
}
