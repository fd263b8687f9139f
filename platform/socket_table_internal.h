// Internal to the socket layer: the process-wide table that maps SOCKET handles to their file
// descriptors and event registrations, and the helpers shared by socket.cpp and
// socket_events.cpp. Safe to use from any thread; every entry field is guarded by the table's
// lock, which is held only for short steps and never across a system call.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "platform/socket.h"
#include "platform/socket_map.h"

namespace platform_internal {
struct ThreadQueue;
}  // namespace platform_internal

namespace net_internal {

enum class SocketRole : std::uint8_t { kFresh, kListening, kConnected };

// One open socket. Every field but fd is guarded by SocketTable::mutex; fd is set once. Owned by
// the table while it is open; once closed (out of the table), by its last user. Kept small: a
// server holds one per station.
struct SocketEntry {
  int fd = -1;
  std::uint32_t generation = 0;  // changes with every registration change; events carry it
  // The event registration; events 0 means none.
  HWND hwnd = 0;
  UINT message = 0;
  std::uint16_t users = 0;  // calls using fd outside the lock (SocketUse)
  // WSAECONNRESET once a receive or send has taken the reset from the socket (SO_ERROR is then
  // cleared), so that the close event still reports it.
  std::uint16_t resetError = 0;
  std::uint8_t events = 0;  // FD_READ | FD_ACCEPT | FD_CLOSE registered
  SocketRole role = SocketRole::kFresh;
  bool closed : 1 = false;         // closed: out of the table; the last user closes fd
  bool nonBlocking : 1 = false;    // made non-blocking by SelectEvents (or from the listener)
  bool sendShut : 1 = false;       // Shutdown(SD_SEND or SD_BOTH) done
  bool receiveShut : 1 = false;    // Shutdown(SD_RECEIVE or SD_BOTH): no more read or close events
  bool readPending : 1 = false;    // a read event was posted; the next waits for a Receive
  bool readMissed : 1 = false;     // data came while a read event was pending
  bool acceptPending : 1 = false;  // an accept event was posted; the next waits for an Accept
  bool acceptMissed : 1 = false;   // a connection came while an accept event was pending
  bool peerHungUp : 1 = false;     // the peer closed, reset or failed (seen once, kept)
  bool closeReported : 1 = false;  // the close event was posted (it comes once)
  // The readiness set (the registering window's thread) that watches fd, edge-triggered;
  // null while unregistered. Kept alive here so that its descriptor stays valid.
  std::shared_ptr<platform_internal::ThreadQueue> readiness;
};

struct SocketTable {
  Mutex mutex;
  // Open sockets by handle.
  SocketMap<SocketEntry> entries GUARDED_BY(mutex);  // owning
  // The next handle to hand out; handles are never reused.
  SOCKET nextHandle GUARDED_BY(mutex) = 100;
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
  SocketUse(SOCKET s, SocketEntry* entry);
  SOCKET handle_ = INVALID_SOCKET;
  int fd_ = -1;
  SocketEntry* entry_ = nullptr;
};

// What the readiness sets watch for every registered socket (edge-triggered: an event per change).
inline constexpr std::uint32_t kWatchedEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// Adds fd to (or modifies it in) the readiness set of `readiness` (no lock held; the caller's
// SocketUse keeps fd open). Adding or modifying reports what is already waiting as an event, so
// a new registration, or a reader asking again, sees the data that came before it. False when
// epoll refused it.
bool WatchReadiness(const platform_internal::ThreadQueue& readiness, int fd, SOCKET s, bool add);
// Removes fd from that readiness set.
void UnwatchReadiness(const platform_internal::ThreadQueue& readiness, int fd);

// What a receive of `received` bytes (errorCode its errno when it failed) that asked for
// `wanted` re-enables, and what an accept call (accepted: whether it took a connection)
// re-enables: the next event, posted at once when it is due. No lock held.
void AfterReceive(const SocketUse& use, ssize_t received, int errorCode, std::size_t wanted);
void AfterAccept(const SocketUse& use, bool accepted);

// Posts a socket event to the registering window (no lock held); events of a registration that
// has changed since, or of a socket closed since, are dropped at delivery.
void PostSocketEvent(HWND hwnd, UINT message, SOCKET s, long event, int error,
                     std::uint32_t generation);
// The code a close event carries: 0 for an orderly close, else the socket's error (a reset
// already taken by a receive or send is kept in the entry as resetError).
int CloseError(int fd, int resetError);

}  // namespace net_internal
