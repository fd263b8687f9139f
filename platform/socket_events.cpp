// Socket event registration: one reactor thread per process waits on an epoll set (one-shot
// interest per socket) and posts accept, read and close events to the registering windows.
// Decisions are made under the table lock from what epoll reported; every system call (epoll,
// the bytes-waiting query for a peer that closed) is made outside it.
// SelectEvents and EnableReadEvent are safe to call from any thread.
#include <fcntl.h>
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
  auto found = table.entries.find(s);
  return found != table.entries.end() && found->second->generation == generation &&
         found->second->events != 0;
}

// The code a close event carries: 0 for an orderly close, otherwise the socket's error (a reset
// already taken by a receive or send is remembered in the entry as resetError).
int CloseError(int fd, int resetError) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
    return ErrorFromErrno(error);
  }
  return resetError;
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

// What a one-shot wake-up of a socket means, judged from what epoll reported (revents) and, for
// a peer that hung up, from whether data is still waiting. Fills event when one is due; when
// nothing is due and the socket still wants events, *arm says how to arm it again. A due event
// leaves the socket disarmed until the call that re-enables it (Receive, Accept,
// EnableReadEvent, SelectEvents).
void DecideEvent(SocketTable& table, SocketEntry& entry, std::uint32_t revents, bool dataWaiting,
                 PendingEvent* event, ArmRequest* arm) REQUIRES(table.mutex) {
  if (entry.events == 0 || entry.closed) return;
  const bool failed = (revents & (EPOLLHUP | EPOLLERR)) != 0;
  if (entry.role == SocketRole::kListening) {
    if (failed) return;  // shut down: nothing more will be accepted
    if ((revents & EPOLLIN) != 0 && (entry.events & FD_ACCEPT) != 0 && !entry.acceptPending) {
      entry.acceptPending = true;
      *event = MakeEvent(entry, FD_ACCEPT);
      return;
    }
    *arm = PlanArm(table, entry);
    return;
  }
  if (entry.role != SocketRole::kConnected || entry.receiveShut || entry.closeReported) return;
  if (dataWaiting) {
    // Data first: the close event waits until the reader has taken every byte.
    if ((entry.events & FD_READ) == 0 || entry.readPending) return;
    entry.readPending = true;
    *event = MakeEvent(entry, FD_READ);
    return;
  }
  if ((revents & kHangUp) != 0) {
    if ((entry.events & FD_CLOSE) == 0) return;
    entry.closeReported = true;
    *event = MakeEvent(entry, FD_CLOSE);
    return;
  }
  *arm = PlanArm(table, entry);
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
        Handle(static_cast<SOCKET>(ready[i].data.u64), ready[i].events);
      }
    }
  }

  static void Handle(SOCKET s, std::uint32_t revents) {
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
    ArmRequest arm;
    {
      SocketTable& table = Table();
      MutexLock lock(table.mutex);
      DecideEvent(table, use->entry(), revents, dataWaiting, &event, &arm);
    }
    if (arm.op != 0 && arm.interest != 0) CarryOutArm(*use, arm);
    if (event.event == 0) return;
    const int error = event.event == FD_CLOSE ? CloseError(use->fd(), event.resetError) : 0;
    PostSocketEvent(event.hwnd, event.message, s, event.event, error, event.generation);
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

ArmRequest PlanArm(SocketTable& table, SocketEntry& entry) {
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
  ArmRequest request;
  request.sequence = ++entry.armSequence;
  if (table.epollFd < 0 || (interest == 0 && !entry.inEpoll)) return request;
  request.epollFd = table.epollFd;
  request.interest = interest;
  request.op = entry.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  entry.inEpoll = true;
  return request;
}

bool CarryOutArm(const SocketUse& use, ArmRequest request) {
  SocketTable& table = Table();
  for (;;) {
    if (request.op == 0) return true;
    epoll_event wanted{};
    // One-shot even when disarming, so that a hang-up (always reported) fires at most once.
    wanted.events = request.interest | EPOLLONESHOT;
    wanted.data.u64 = use.handle();
    if (::epoll_ctl(request.epollFd, request.op, use.fd(), &wanted) != 0 && errno != ENOENT) {
      // ENOENT: a modification overtook the addition on another thread, which arms it again.
      PendingEvent lost;
      {
        MutexLock lock(table.mutex);
        SocketEntry& entry = use.entry();
        if (request.sequence != entry.armSequence) {
          request = PlanArm(table, entry);
          continue;
        }
        if (entry.closed || (entry.events & FD_CLOSE) == 0 || entry.closeReported) return false;
        entry.closeReported = true;
        lost = MakeEvent(entry, FD_CLOSE);
      }
      PostSocketEvent(lost.hwnd, lost.message, use.handle(), FD_CLOSE, WSAENOBUFS, lost.generation);
      return false;
    }
    MutexLock lock(table.mutex);
    SocketEntry& entry = use.entry();
    if (request.sequence == entry.armSequence || entry.closed) return true;
    request = PlanArm(table, entry);
  }
}

void PostSocketEvent(HWND hwnd, UINT message, SOCKET s, long event, int error,
                     std::uint32_t generation) {
  // Posting never waits; a socket closed meanwhile is caught by the delivery check.
  platform_internal::PostCheckedMessage(
      hwnd, message, static_cast<WPARAM>(s),
      WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error)), &EventStillCurrent,
      EventTag(s, generation));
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
  if (events != 0) {
    // Outside the table lock: the window layer takes its own locks.
    if (!IsWindow(hwnd)) return Fail(WSAEINVAL);
    if (!net_internal::StartReactor()) return Fail(WSAENOBUFS);
  }
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  const int flags = ::fcntl(use->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(use->fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(ErrorFromErrno(errno));
  }
  SocketTable& table = Table();
  net_internal::ArmRequest arm;
  {
    MutexLock lock(table.mutex);
    SocketEntry& entry = use->entry();
    entry.nonBlocking = true;
    // A new registration starts afresh; events of the old one still queued are dropped.
    ++entry.generation;
    entry.hwnd = events != 0 ? hwnd : 0;
    entry.message = events != 0 ? msg : 0;
    entry.events = events;
    entry.readPending = false;
    entry.acceptPending = false;
    entry.closeReported = false;
    arm = net_internal::PlanArm(table, entry);
  }
  if (arm.op == 0) return 0;
  epoll_event wanted{};
  wanted.events = arm.interest | EPOLLONESHOT;
  wanted.data.u64 = s;
  if (::epoll_ctl(arm.epollFd, arm.op, use->fd(), &wanted) != 0) {
    // The registration is refused as a whole: it gets no events.
    const int error = ErrorFromErrno(errno);
    MutexLock lock(table.mutex);
    use->entry().events = 0;
    ++use->entry().generation;
    return Fail(error);
  }
  // Another thread may have decided an arming meanwhile: the latest decision is carried out.
  net_internal::ArmRequest latest;
  {
    MutexLock lock(table.mutex);
    if (arm.sequence == use->entry().armSequence) return 0;
    latest = net_internal::PlanArm(table, use->entry());
  }
  net_internal::CarryOutArm(*use, latest);
  return 0;
}

int EnableReadEvent(SOCKET s) {
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  net_internal::ArmRequest arm;
  {
    SocketTable& table = Table();
    MutexLock lock(table.mutex);
    use->entry().readPending = false;
    arm = net_internal::PlanArm(table, use->entry());
  }
  net_internal::CarryOutArm(*use, arm);
  return 0;
}

}  // namespace net
