// Socket event registration: a registered socket is watched, edge-triggered, by the readiness set
// of the thread that owns the registering window (platform/thread_queue_internal.h). That thread
// takes the readiness in its message loop and this file turns it into accept, read and close
// events, posted to the window, with Windows' re-enabling rules: after a read event the next one
// comes only after a Receive, after an accept event only after an Accept, a close event once,
// after every byte has been read. Decisions are made under the table lock; every system call is
// made outside it. SelectEvents and EnableReadEvent are safe to call from any thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <qvelsocketctrl/platform/window.h>
#include "platform/message_internal.h"
#include "platform/socket.h"
#include "platform/socket_table_internal.h"
#include "platform/thread_queue_internal.h"

namespace net_internal {
namespace {

constexpr long kSupportedEvents = FD_READ | FD_ACCEPT | FD_CLOSE;
// What epoll reports for a peer that closed, reset or failed.
constexpr std::uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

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
  const SocketEntry* found = table.entries.Find(s);
  return found != nullptr && found->generation == generation && found->events != 0;
}

// An event decided under the table lock, posted after it is released.
struct PendingEvent {
  long event = 0;  // 0: none
  HWND hwnd = 0;
  UINT message = 0;
  std::uint32_t generation = 0;
  int resetError = 0;  // for a close event: the reset already taken, if any
};

PendingEvent MakeEvent(const SocketEntry& entry, long event) {
  return PendingEvent{event, entry.hwnd, entry.message, entry.generation, entry.resetError};
}

// What a readiness report of a socket means (revents: what epoll reported; dataWaiting: whether
// bytes are waiting, asked outside the lock when the peer hung up). Fills event when one is due.
void DecideReadiness(SocketEntry& entry, std::uint32_t revents, bool dataWaiting,
                     PendingEvent* event) REQUIRES(Table().mutex) {
  if (entry.events == 0 || entry.closed) return;
  if (entry.role == SocketRole::kListening) {
    if ((revents & (EPOLLHUP | EPOLLERR)) != 0) return;  // shut down: nothing more to accept
    if ((revents & EPOLLIN) == 0 || (entry.events & FD_ACCEPT) == 0) return;
    if (entry.acceptPending) {
      entry.acceptMissed = true;
      return;
    }
    entry.acceptPending = true;
    *event = MakeEvent(entry, FD_ACCEPT);
    return;
  }
  if (entry.role != SocketRole::kConnected || entry.receiveShut || entry.closeReported) return;
  if ((revents & kHangUp) != 0) entry.peerHungUp = true;
  if (dataWaiting) {
    // Data first: the close event waits until the reader has taken every byte.
    if ((entry.events & FD_READ) == 0) return;
    if (entry.readPending) {
      entry.readMissed = true;
      return;
    }
    entry.readPending = true;
    *event = MakeEvent(entry, FD_READ);
    return;
  }
  if (entry.peerHungUp && (entry.events & FD_CLOSE) != 0 && !entry.readPending) {
    entry.closeReported = true;
    *event = MakeEvent(entry, FD_CLOSE);
  }
}

void Post(const SocketUse& use, const PendingEvent& event) {
  if (event.event == 0) return;
  const int error = event.event == FD_CLOSE ? CloseError(use.fd(), event.resetError) : 0;
  PostSocketEvent(event.hwnd, event.message, use.handle(), event.event, error, event.generation);
}

// The readiness of one socket, on the thread of the set that reported it.
void OnReadiness(std::uint64_t tag, std::uint32_t revents) {
  const auto s = static_cast<SOCKET>(tag);
  auto use = SocketUse::Acquire(s);
  if (!use) return;  // closed since
  // A peer that hung up may have left data to read: asked here, outside the lock. Without a
  // hang-up, readable means data.
  bool dataWaiting = (revents & EPOLLIN) != 0;
  if ((revents & kHangUp) != 0) {
    int waiting = 0;
    dataWaiting = ::ioctl(use->fd(), FIONREAD, &waiting) == 0 && waiting > 0;
  }
  PendingEvent event;
  {
    MutexLock lock(Table().mutex);
    DecideReadiness(use->entry(), revents, dataWaiting, &event);
  }
  Post(*use, event);
}

void InstallReadinessHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] { platform_internal::SetReadinessHandler(&OnReadiness); });
}

}  // namespace

bool WatchReadiness(const platform_internal::ThreadQueue& readiness, int fd, SOCKET s, bool add) {
  InstallReadinessHandler();
  epoll_event wanted{};
  wanted.events = kWatchedEvents;
  wanted.data.u64 = s;
  return ::epoll_ctl(readiness.readiness_fd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &wanted) == 0;
}

void UnwatchReadiness(const platform_internal::ThreadQueue& readiness, int fd) {
  ::epoll_ctl(readiness.readiness_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void PostSocketEvent(HWND hwnd, UINT message, SOCKET s, long event, int error,
                     std::uint32_t generation) {
  // Posting never waits; a socket closed meanwhile is caught by the delivery check.
  platform_internal::PostCheckedMessage(
      hwnd, message, static_cast<WPARAM>(s),
      WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error)), &EventStillCurrent,
      EventTag(s, generation));
}

int CloseError(int fd, int resetError) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
    return ErrorFromErrno(error);
  }
  return resetError;
}

// After a receive of `received` bytes (errorCode its errno when it failed) that asked for
// `wanted`: what the read re-enables (SocketUse keeps fd open; no lock held).
void AfterReceive(const SocketUse& use, ssize_t received, int errorCode, std::size_t wanted) {
  PendingEvent event;
  {
    MutexLock lock(Table().mutex);
    SocketEntry& entry = use.entry();
    entry.readPending = false;
    if (received < 0 && errorCode == ECONNRESET) {
      entry.resetError = WSAECONNRESET;
      entry.peerHungUp = true;
    }
    if (entry.events == 0 || entry.closed || entry.receiveShut || entry.closeReported) return;
    const bool failed = received < 0 && errorCode != EAGAIN && errorCode != EWOULDBLOCK;
    // A full read may have left more behind (and data that came meanwhile missed its edge):
    // the next read event follows at once.
    const bool more = (received > 0 && static_cast<std::size_t>(received) == wanted) ||
                      (entry.readMissed && !failed && received != 0);
    entry.readMissed = false;
    if (more && (entry.events & FD_READ) != 0) {
      entry.readPending = true;
      event = MakeEvent(entry, FD_READ);
    } else if ((received == 0 || failed || (entry.peerHungUp && received >= 0)) &&
               (entry.events & FD_CLOSE) != 0) {
      // The stream has ended and every byte has been read.
      entry.peerHungUp = true;
      entry.closeReported = true;
      event = MakeEvent(entry, FD_CLOSE);
    }
  }
  Post(use, event);
}

// After an accept call (accepted: whether it took a connection): what it re-enables.
void AfterAccept(const SocketUse& use, bool accepted) {
  // Several connections may have come with one edge: after one was taken, the next accept event
  // follows when another is waiting (asked outside the lock). A failed accept is retried only
  // when another connection came meanwhile.
  bool waiting = false;
  if (accepted) {
    pollfd backlog{use.fd(), POLLIN, 0};
    waiting = ::poll(&backlog, 1, 0) == 1 && (backlog.revents & POLLIN) != 0;
  }
  PendingEvent event;
  {
    MutexLock lock(Table().mutex);
    SocketEntry& entry = use.entry();
    entry.acceptPending = false;
    const bool again = waiting || entry.acceptMissed;
    entry.acceptMissed = false;
    if (!again || entry.events == 0 || entry.closed || (entry.events & FD_ACCEPT) == 0) return;
    entry.acceptPending = true;
    event = MakeEvent(entry, FD_ACCEPT);
  }
  Post(use, event);
}

}  // namespace net_internal

namespace net {

using net_internal::ErrorFromErrno;
using net_internal::Fail;
using net_internal::SocketEntry;
using net_internal::SocketTable;
using net_internal::SocketUse;
using net_internal::Table;

int SelectEvents(SOCKET s, HWND hwnd, UINT msg, long events) {
  if ((events & ~net_internal::kSupportedEvents) != 0) return Fail(WSAEINVAL);
  std::shared_ptr<platform_internal::ThreadQueue> readiness;
  if (events != 0) {
    // Outside the table lock: the window layer takes its own locks.
    readiness = platform_internal::QueueOfWindow(hwnd);
    if (!readiness) return Fail(WSAEINVAL);
    if (readiness->readiness_fd < 0) return Fail(WSAENOBUFS);
  }
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  const int flags = ::fcntl(use->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(use->fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(ErrorFromErrno(errno));
  }
  SocketTable& table = Table();
  std::shared_ptr<platform_internal::ThreadQueue> previous;
  {
    MutexLock lock(table.mutex);
    SocketEntry& entry = use->entry();
    entry.nonBlocking = true;
    // A new registration starts afresh; events of the old one still queued are dropped.
    ++entry.generation;
    entry.hwnd = events != 0 ? hwnd : 0;
    entry.message = events != 0 ? msg : 0;
    entry.events = static_cast<std::uint8_t>(events);
    entry.readPending = entry.readMissed = false;
    entry.acceptPending = entry.acceptMissed = false;
    entry.closeReported = false;
    previous = std::move(entry.readiness);
    entry.readiness = readiness;
  }
  if (previous && previous != readiness) net_internal::UnwatchReadiness(*previous, use->fd());
  if (!readiness) return 0;
  // Added or modified, the set reports at once what is already waiting (data, a connection, the
  // peer's close) under the new registration.
  if (!net_internal::WatchReadiness(*readiness, use->fd(), s, previous != readiness)) {
    const int error = ErrorFromErrno(errno);
    MutexLock lock(table.mutex);
    use->entry().events = 0;
    use->entry().readiness.reset();
    ++use->entry().generation;
    return Fail(error);
  }
  return 0;
}

int EnableReadEvent(SOCKET s) {
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  std::shared_ptr<platform_internal::ThreadQueue> readiness;
  {
    MutexLock lock(Table().mutex);
    use->entry().readPending = false;
    use->entry().readMissed = false;
    readiness = use->entry().readiness;
  }
  // Modified, the set reports again what is waiting now.
  if (readiness) net_internal::WatchReadiness(*readiness, use->fd(), s, false);
  return 0;
}

}  // namespace net
