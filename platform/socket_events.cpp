// Socket event registration: one reactor thread per process waits on an epoll set (one-shot
// interest per socket) and posts accept, read and close events to the registering windows.
// SelectEvents and EnableReadEvent are safe to call from any thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/message_internal.h"
#include "platform/socket.h"
#include "platform/socket_table_internal.h"
#include "platform/window.h"

namespace net_internal {
namespace {

constexpr long kSupportedEvents = FD_READ | FD_ACCEPT | FD_CLOSE;
// The epoll tag of the reactor's wake-up eventfd; socket handles never take this value.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

// The tag of a posted event: the socket and its registration generation at posting time.
std::uint64_t EventTag(SOCKET s, std::uint32_t generation) {
  return (std::uint64_t{s} << 32) | generation;
}

// Delivery check, on the window's thread: the event is stale once its socket was closed or its
// registration changed or was cancelled after it was posted.
bool EventStillCurrent(std::uint64_t tag) {
  const auto s = static_cast<SOCKET>(tag >> 32);
  const auto generation = static_cast<std::uint32_t>(tag & 0xffffffffu);
  SocketTable& table = Table();
  MutexLock lock(table.mutex);
  auto found = table.entries.find(s);
  return found != table.entries.end() && found->second->generation == generation &&
         found->second->events != 0;
}

// An event decided under the table lock, posted after the lock is released.
struct PendingEvent {
  HWND hwnd = 0;
  UINT message = 0;
  SOCKET socket = INVALID_SOCKET;
  LPARAM lParam = 0;
  std::uint64_t tag = 0;
};

PendingEvent MakeEvent(SOCKET s, const SocketEntry& entry, long event, int error) {
  return PendingEvent{entry.hwnd, entry.message, s,
                      WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error)),
                      EventTag(s, entry.generation)};
}

// The code a close event carries: 0 for an orderly close, otherwise the socket's error (a reset
// already taken by a receive or send is remembered in the entry).
int CloseError(const SocketEntry& entry) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
    return ErrorFromErrno(error);
  }
  return entry.resetError;
}

// What a one-shot wake-up of socket s means, judged from the socket's state now. Returns true and
// fills event when an event is to be posted. The socket is armed again only when nothing was due;
// otherwise the call that re-enables the event (Receive, Accept, EnableReadEvent, SelectEvents)
// arms it.
bool DecideEvent(SocketTable& table, SOCKET s, SocketEntry& entry, PendingEvent* event)
    REQUIRES(table.mutex) {
  if (entry.events == 0) return false;
  pollfd state{entry.fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&state, 1, 0) < 0) state.revents = 0;
  const bool failed = (state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;

  if (entry.role == SocketRole::kListening) {
    if (failed) return false;  // shut down: nothing more will be accepted
    if ((state.revents & POLLIN) != 0 && (entry.events & FD_ACCEPT) != 0) {
      if (entry.acceptPending) return false;
      entry.acceptPending = true;
      *event = MakeEvent(s, entry, FD_ACCEPT, 0);
      return true;
    }
    ArmEvents(table, s, entry);
    return false;
  }
  if (entry.role != SocketRole::kConnected || entry.receiveShut || entry.closeReported) {
    return false;
  }

  int waiting = 0;
  if (::ioctl(entry.fd, FIONREAD, &waiting) != 0) waiting = 0;
  if (waiting > 0) {
    // Data first: the close event waits until the reader has taken every byte.
    if ((entry.events & FD_READ) == 0 || entry.readPending) return false;
    entry.readPending = true;
    *event = MakeEvent(s, entry, FD_READ, 0);
    return true;
  }
  if (failed || (state.revents & POLLRDHUP) != 0) {
    if ((entry.events & FD_CLOSE) == 0) return false;
    entry.closeReported = true;
    *event = MakeEvent(s, entry, FD_CLOSE, CloseError(entry));
    return true;
  }
  ArmEvents(table, s, entry);
  return false;
}

// The reactor: its thread, the epoll set and the eventfd that wakes it for the stop at exit.
// Created once, never destroyed; the thread is stopped and joined at exit.
class Reactor {
 public:
  bool Start() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd_ < 0 || wakeFd_ < 0) return false;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeTag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  int epollFd() const { return epollFd_; }

  void Stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void Run() {
    epoll_event ready[64];
    while (!stopping_.load()) {
      int count = ::epoll_wait(epollFd_, ready, 64, -1);
      if (count < 0) continue;  // EINTR
      for (int i = 0; i < count; ++i) {
        if (ready[i].data.u64 == kWakeTag) continue;
        Handle(static_cast<SOCKET>(ready[i].data.u64));
      }
    }
  }

  static void Handle(SOCKET s) {
    PendingEvent event;
    {
      SocketTable& table = Table();
      MutexLock lock(table.mutex);
      auto found = table.entries.find(s);
      if (found == table.entries.end()) return;
      if (!DecideEvent(table, s, *found->second, &event)) return;
    }
    // Posting never waits; a socket closed meanwhile is caught by the delivery check.
    platform_internal::PostCheckedMessage(event.hwnd, event.message,
                                          static_cast<WPARAM>(event.socket), event.lParam,
                                          &EventStillCurrent, event.tag);
  }

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Reactor* theReactor = nullptr;  // set once by StartReactor

void StopReactorAtExit() {
  theReactor->Stop();
}

}  // namespace

bool StartReactor() {
  static const bool started = [] {
    auto* reactor = new Reactor;
    if (!reactor->Start()) return false;
    {
      SocketTable& table = Table();
      MutexLock lock(table.mutex);
      table.epollFd = reactor->epollFd();
    }
    theReactor = reactor;
    std::atexit(StopReactorAtExit);
    return true;
  }();
  return started;
}

bool ArmEvents(SocketTable& table, SOCKET s, SocketEntry& entry) {
  std::uint32_t interest = 0;
  if (entry.events != 0 && !entry.closed) {
    if (entry.role == SocketRole::kListening) {
      if ((entry.events & FD_ACCEPT) != 0 && !entry.acceptPending) interest = EPOLLIN;
    } else if (entry.role == SocketRole::kConnected && !entry.receiveShut && !entry.closeReported) {
      const bool wantsRead = (entry.events & FD_READ) != 0;
      if (wantsRead && !entry.readPending) interest = EPOLLIN | EPOLLRDHUP;
      // Without read events, only the peer's close is watched (hang-up and error always are).
      if (!wantsRead && (entry.events & FD_CLOSE) != 0) interest = EPOLLRDHUP;
    }
  }
  if (interest == 0 || table.epollFd < 0) {
    DisarmEvents(table, entry);
    return true;
  }
  epoll_event wanted{};
  wanted.events = interest | EPOLLONESHOT;
  wanted.data.u64 = s;
  if (::epoll_ctl(table.epollFd, entry.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry.fd,
                  &wanted) != 0) {
    return false;
  }
  entry.inEpoll = true;
  return true;
}

void DisarmEvents(SocketTable& table, SocketEntry& entry) {
  if (!entry.inEpoll) return;
  ::epoll_ctl(table.epollFd, EPOLL_CTL_DEL, entry.fd, nullptr);
  entry.inEpoll = false;
}

}  // namespace net_internal

namespace net {

using net_internal::ErrorFromErrno;
using net_internal::Fail;
using net_internal::FindLocked;
using net_internal::SocketEntry;
using net_internal::SocketTable;
using net_internal::Table;

int SelectEvents(SOCKET s, HWND hwnd, UINT msg, long events) {
  if ((events & ~net_internal::kSupportedEvents) != 0) return Fail(WSAEINVAL);
  if (events != 0) {
    // Outside the table lock: the window layer takes its own locks.
    if (!IsWindow(hwnd)) return Fail(WSAEINVAL);
    if (!net_internal::StartReactor()) return Fail(WSAENOBUFS);
  }
  SocketTable& table = Table();
  MutexLock lock(table.mutex);
  SocketEntry* entry = FindLocked(table, s);
  if (entry == nullptr) return SOCKET_ERROR;
  const int flags = ::fcntl(entry->fd, F_GETFL);
  if (flags < 0 || ::fcntl(entry->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(ErrorFromErrno(errno));
  }
  entry->nonBlocking = true;
  // A new registration starts afresh; events of the old one still queued are dropped.
  ++entry->generation;
  entry->hwnd = events != 0 ? hwnd : 0;
  entry->message = events != 0 ? msg : 0;
  entry->events = events;
  entry->readPending = false;
  entry->acceptPending = false;
  entry->closeReported = false;
  if (!net_internal::ArmEvents(table, s, *entry)) {
    const int error = ErrorFromErrno(errno);
    entry->events = 0;
    ++entry->generation;
    return Fail(error);
  }
  return 0;
}

int EnableReadEvent(SOCKET s) {
  SocketTable& table = Table();
  MutexLock lock(table.mutex);
  SocketEntry* entry = FindLocked(table, s);
  if (entry == nullptr) return SOCKET_ERROR;
  entry->readPending = false;
  net_internal::ArmEvents(table, s, *entry);
  return 0;
}

}  // namespace net
