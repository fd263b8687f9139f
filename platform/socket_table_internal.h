// Internal to the socket layer: the process-wide table that maps SOCKET handles to their file
// descriptors and event registrations, and the helpers shared by socket.cpp and
// socket_events.cpp. Safe to use from any thread; every entry field is guarded by the table's
// lock, which is held only for short steps and never across a system call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread_annotations.h"

namespace net_internal {

enum class SocketRole { kFresh, kListening, kConnected };

// One open socket. Every field but fd is guarded by SocketTable::mutex; fd is set once.
struct SocketEntry {
  int fd = -1;
  SocketRole role = SocketRole::kFresh;
  int users = 0;             // calls using fd outside the lock (SocketUse)
  bool closed = false;       // closed: out of the table; the last user closes fd
  bool nonBlocking = false;  // made non-blocking by SelectEvents (or inherited from the listener)
  bool sendShut = false;     // Shutdown(SD_SEND or SD_BOTH) done
  bool receiveShut = false;  // Shutdown(SD_RECEIVE or SD_BOTH) done: no more read or close events
  // WSAECONNRESET once a receive or send has taken the reset from the socket (SO_ERROR is then
  // cleared), so that the close event still reports it.
  int resetError = 0;

  // The event registration; events 0 means none.
  HWND hwnd = 0;
  UINT message = 0;
  long events = 0;
  std::uint32_t generation = 0;   // changes with every registration change; events carry it
  bool readPending = false;       // a read event was posted; the next waits for a Receive
  bool acceptPending = false;     // an accept event was posted; the next waits for an Accept
  bool closeReported = false;     // the close event was posted (it comes once)
  bool inEpoll = false;           // fd was added to the reactor's epoll set (until it is closed)
  std::uint64_t armSequence = 0;  // counts arming decisions (PlanArm)
};

struct SocketTable {
  Mutex mutex;
  // Open sockets by handle.
  std::unordered_map<SOCKET, std::shared_ptr<SocketEntry>> entries GUARDED_BY(mutex);
  // The next handle to hand out; handles are never reused.
  SOCKET nextHandle GUARDED_BY(mutex) = 100;
  // The reactor's epoll set: -1 until the first registration starts the reactor.
  int epollFd GUARDED_BY(mutex) = -1;
};

// The one table of the process. Never destroyed, so that calls made during exit stay safe.
SocketTable& Table();

// The Windows-style code for an errno value.
int ErrorFromErrno(int error);
// Sets the calling thread's last error and returns SOCKET_ERROR.
int Fail(int code);

// A socket's fd held for calls made outside the table lock: while held, the fd is not closed
// (a Close meanwhile takes the socket out of the table and shuts it down so that a blocked call
// returns; the last user closes the fd), so a call can never reach another connection that got
// the same fd number. Used by one thread.
class SocketUse {
 public:
  // Empty (and the last error WSAENOTSOCK) when the handle is not open.
  static std::optional<SocketUse> Acquire(SOCKET s);
  SocketUse(SocketUse&& other) noexcept;
  SocketUse& operator=(SocketUse&&) = delete;
  SocketUse(const SocketUse&) = delete;
  ~SocketUse();

  int fd() const { return fd_; }
  SOCKET handle() const { return handle_; }
  // The entry; read or write its fields only with the table lock held.
  SocketEntry& entry() const { return *entry_; }

 private:
  SocketUse(SOCKET s, std::shared_ptr<SocketEntry> entry);
  SOCKET handle_ = INVALID_SOCKET;
  int fd_ = -1;
  std::shared_ptr<SocketEntry> entry_;
};

// Starts the reactor thread and its epoll set once; false when they cannot be created.
bool StartReactor();

// What the epoll set must be told about one socket, decided under the table lock and carried
// out after it is released by a caller that holds a SocketUse (so that fd stays open).
struct ArmRequest {
  int epollFd = -1;
  int op = 0;                  // 0: nothing to do; else EPOLL_CTL_ADD or EPOLL_CTL_MOD
  std::uint32_t interest = 0;  // epoll events, one-shot; 0 disarms
  std::uint64_t sequence = 0;  // the entry's arming sequence when this was decided
};
// The arming that the entry's state and registration ask for now.
ArmRequest PlanArm(SocketTable& table, SocketEntry& entry) REQUIRES(table.mutex);
// Carries out an arming (no lock held). Arming decided on two threads at once may reach epoll
// in either order, so the arming is repeated until the last one carried out is the latest
// decided. When epoll refuses it (no memory, too many watches) the socket can get no more
// events: a registration with close events is told with a close event carrying WSAENOBUFS, so
// that its owner closes the socket. False then.
bool CarryOutArm(const SocketUse& use, ArmRequest request) EXCLUDES(Table().mutex);

// Posts a socket event to the registering window (no lock held); events of a registration that
// has changed since, or of a socket closed since, are dropped at delivery.
void PostSocketEvent(HWND hwnd, UINT message, SOCKET s, long event, int error,
                     std::uint32_t generation);

}  // namespace net_internal
