// Internal to the socket layer: the process-wide table that maps SOCKET handles to their file
// descriptors and event registrations, and the error helpers shared by socket.cpp and
// socket_events.cpp. Safe to use from any thread; every entry field is guarded by the table's lock.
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

// One open socket. Every field is guarded by SocketTable::mutex.
struct SocketEntry {
  int fd = -1;
  SocketRole role = SocketRole::kFresh;
  int users = 0;             // calls using fd outside the lock (a blocking receive, send, connect)
  bool closed = false;       // closed while in use: the last user closes fd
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
  std::uint32_t generation = 0;  // changes with every registration change; events carry it
  bool readPending = false;      // a read event was posted; the next waits for a Receive
  bool acceptPending = false;    // an accept event was posted; the next waits for an Accept
  bool closeReported = false;    // the close event was posted (it comes once)
  bool inEpoll = false;          // fd is in the reactor's epoll set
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
// The open socket s, or null (and the last error WSAENOTSOCK).
SocketEntry* FindLocked(SocketTable& table, SOCKET s) REQUIRES(table.mutex);

// The Windows-style code for an errno value.
int ErrorFromErrno(int error);
// Sets the calling thread's last error and returns SOCKET_ERROR.
int Fail(int code);

// A socket's fd held for a call made outside the table lock: while held, the fd is not closed
// (a Close meanwhile shuts the socket down so that the call returns, and the last user closes
// the fd), so the call can never reach another connection that got the same fd number.
// Used by one thread.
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
// Sets the entry's epoll interest to what its state and registration ask for now. False when
// epoll refused it.
bool ArmEvents(SocketTable& table, SOCKET s, SocketEntry& entry) REQUIRES(table.mutex);
// Removes the entry from the epoll set.
void DisarmEvents(SocketTable& table, SocketEntry& entry) REQUIRES(table.mutex);

}  // namespace net_internal
