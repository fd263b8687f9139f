// Sockets: the SOCKET handle table and the socket calls on top of the POSIX socket API.
// Every function is safe to call from any thread.
#include "platform/socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "platform/socket_table_internal.h"
#include "platform/thread_queue_internal.h"

namespace net_internal {
namespace {

thread_local int lastError = 0;

// Adds a socket for fd to the table. INVALID_SOCKET (the caller closes fd) when the handles
// have run out.
SOCKET AddEntry(SocketTable& table, std::unique_ptr<SocketEntry> entry) REQUIRES(table.mutex) {
  if (table.nextHandle == INVALID_SOCKET) return INVALID_SOCKET;
  SOCKET s = table.nextHandle++;
  table.entries.Insert(s, entry.release());
  return s;
}

// The error of a failed send: a broken pipe is a reset, unless this side shut down sending.
int SendError(const SocketUse& use, int error) {
  MutexLock lock(Table().mutex);
  if (error == ECONNRESET) use.entry().resetError = WSAECONNRESET;
  if (error == EPIPE) return use.entry().sendShut ? WSAESHUTDOWN : WSAECONNRESET;
  return ErrorFromErrno(error);
}

// A non-blocking connect waited for up to timeoutMs: 0 or the error code.
int ConnectWithin(int fd, const sockaddr_in& address, int timeoutMs) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS) return ErrorFromErrno(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ErrorFromErrno(errno);
    if (ready == 0) return WSAETIMEDOUT;
    break;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return ErrorFromErrno(errno);
  return error == 0 ? 0 : ErrorFromErrno(error);
}

}  // namespace

SocketTable& Table() {
  static SocketTable* const table = new SocketTable;
  return *table;
}

int ErrorFromErrno(int error) {
  switch (error) {
    case EINTR:
      return WSAEINTR;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
    case EALREADY:
      return WSAEINPROGRESS;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

int Fail(int code) {
  lastError = code;
  return SOCKET_ERROR;
}

std::optional<SocketUse> SocketUse::Acquire(SOCKET s) {
  SocketTable& table = Table();
  MutexLock lock(table.mutex);
  SocketEntry* entry = table.entries.Find(s);
  if (entry == nullptr) {
    Fail(WSAENOTSOCK);
    return std::nullopt;
  }
  ++entry->users;
  return SocketUse(s, entry);
}

SocketUse::SocketUse(SOCKET s, SocketEntry* entry) : handle_(s), fd_(entry->fd), entry_(entry) {}

SocketUse::SocketUse(SocketUse&& other) noexcept
    : handle_(other.handle_), fd_(other.fd_), entry_(other.entry_) {
  other.entry_ = nullptr;
}

SocketUse::~SocketUse() {
  if (entry_ == nullptr) return;
  bool last = false;
  {
    MutexLock lock(Table().mutex);
    last = --entry_->users == 0 && entry_->closed;
  }
  if (!last) return;
  // The last user of a closed socket closes it: the fd number cannot be handed out again before
  // this close, and nothing can find the entry any more.
  ::close(entry_->fd);
  delete entry_;
}

}  // namespace net_internal

namespace net {

using net_internal::ErrorFromErrno;
using net_internal::Fail;
using net_internal::SocketEntry;
using net_internal::SocketRole;
using net_internal::SocketTable;
using net_internal::SocketUse;
using net_internal::Table;

int Startup(WORD requestedVersion, WsaData* data) {
  if (data == nullptr) return WSAEFAULT;
  const WORD highest = MAKEWORD(2, 2);
  const int requestedMajor = requestedVersion & 0xff;
  const int requestedMinor = requestedVersion >> 8;
  if (requestedMajor < 1) return WSAEINVAL;
  const bool aboveHighest = requestedMajor > 2 || (requestedMajor == 2 && requestedMinor > 2);
  data->wVersion = aboveHighest ? highest : requestedVersion;
  data->wHighVersion = highest;
  return 0;
}

SOCKET OpenTcp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(ErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  auto entry = std::make_unique<SocketEntry>();
  entry->fd = fd;
  SocketTable& table = Table();
  SOCKET s;
  {
    MutexLock lock(table.mutex);
    s = net_internal::AddEntry(table, std::move(entry));
  }
  if (s == INVALID_SOCKET) {
    ::close(fd);
    Fail(WSAEMFILE);
  }
  return s;
}

bool ParseAddress(std::string_view text, sockaddr_in* address) {
  if (address == nullptr) return false;
  std::string_view host = text;
  std::uint16_t port = 0;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
  }
  // inet_pton takes exactly four decimal numbers 0..255 (no leading zeros, no other forms); it
  // reads a C string, so a NUL inside the text must not cut it short.
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string hostText(host);
  in_addr parsed{};
  if (::inet_pton(AF_INET, hostText.c_str(), &parsed) != 1) return false;
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr = parsed;
  address->sin_port = htons(port);
  return true;
}

std::string AddressText(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(address.sin_port));
}

int Bind(SOCKET s, const sockaddr_in& address) {
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  int on = 1;
  if (::setsockopt(use->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(use->fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(ErrorFromErrno(errno));
  }
  return 0;
}

int Listen(SOCKET s, int backlog) {
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  if (::listen(use->fd(), backlog) != 0) return Fail(ErrorFromErrno(errno));
  std::shared_ptr<platform_internal::ThreadQueue> readiness;
  {
    MutexLock lock(Table().mutex);
    use->entry().role = SocketRole::kListening;
    readiness = use->entry().readiness;
  }
  // Registered before it listened: the set is asked again, for connections that came already.
  if (readiness) net_internal::WatchReadiness(*readiness, use->fd(), s, false);
  return 0;
}

SOCKET Accept(SOCKET s, sockaddr_in* peer) {
  auto use = SocketUse::Acquire(s);
  if (!use) return INVALID_SOCKET;
  bool nonBlocking = false;
  SocketTable& table = Table();
  {
    MutexLock lock(table.mutex);
    nonBlocking = use->entry().nonBlocking;
  }
  sockaddr_in peerAddress{};
  socklen_t size = sizeof peerAddress;
  const int fd = ::accept4(use->fd(), reinterpret_cast<sockaddr*>(&peerAddress), &size,
                           SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  const int acceptError = errno;

  SOCKET accepted = INVALID_SOCKET;
  std::shared_ptr<platform_internal::ThreadQueue> readiness;
  if (fd >= 0) {
    MutexLock lock(table.mutex);
    const SocketEntry& listener = use->entry();
    // The new socket inherits the listener's registration, less the accept event.
    auto entry = std::make_unique<SocketEntry>();
    entry->fd = fd;
    entry->role = SocketRole::kConnected;
    entry->nonBlocking = nonBlocking;
    if (listener.events != 0 && !listener.closed) {
      entry->hwnd = listener.hwnd;
      entry->message = listener.message;
      entry->events = static_cast<std::uint8_t>(listener.events & ~FD_ACCEPT);
      entry->generation = 1;
      entry->readiness = listener.readiness;
      readiness = listener.readiness;
    }
    accepted = net_internal::AddEntry(table, std::move(entry));
  }
  // An accept call, failed or not, re-enables the accept event.
  net_internal::AfterAccept(*use, fd >= 0);
  if (fd < 0) {
    Fail(ErrorFromErrno(acceptError));
    return INVALID_SOCKET;
  }
  if (accepted == INVALID_SOCKET) {
    ::close(fd);
    Fail(WSAEMFILE);
    return INVALID_SOCKET;
  }
  if (readiness) {
    if (auto fresh = SocketUse::Acquire(accepted)) {
      // Data that came with the connection is reported by the addition.
      if (!net_internal::WatchReadiness(*readiness, fresh->fd(), accepted, true)) {
        // The socket can get no events: its owner hears so through a close event, and closes it.
        std::uint32_t generation = 0;
        HWND hwnd = 0;
        UINT message = 0;
        bool report = false;
        {
          MutexLock lock(table.mutex);
          SocketEntry& entry = fresh->entry();
          entry.readiness.reset();
          report = (entry.events & FD_CLOSE) != 0 && !entry.closeReported;
          entry.closeReported = true;
          generation = entry.generation;
          hwnd = entry.hwnd;
          message = entry.message;
        }
        if (report) {
          net_internal::PostSocketEvent(hwnd, message, accepted, FD_CLOSE, WSAENOBUFS, generation);
        }
      }
    }
  }
  if (peer != nullptr) *peer = peerAddress;
  return accepted;
}

int Connect(SOCKET s, const sockaddr_in& address, int timeoutMs) {
  if (timeoutMs < 0) return Fail(WSAEINVAL);
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  const int flags = ::fcntl(use->fd(), F_GETFL);
  if (flags < 0) return Fail(ErrorFromErrno(errno));
  // Non-blocking underneath, so that the wait is bounded.
  if ((flags & O_NONBLOCK) == 0) ::fcntl(use->fd(), F_SETFL, flags | O_NONBLOCK);
  const int error = net_internal::ConnectWithin(use->fd(), address, timeoutMs);

  SocketTable& table = Table();
  bool restoreBlocking = false;
  std::shared_ptr<platform_internal::ThreadQueue> readiness;
  {
    MutexLock lock(table.mutex);
    SocketEntry& entry = use->entry();
    // Registered meanwhile (SelectEvents on another thread): it stays non-blocking.
    restoreBlocking = !entry.nonBlocking && (flags & O_NONBLOCK) == 0;
    if (error == 0) {
      entry.role = SocketRole::kConnected;
      readiness = entry.readiness;
    }
  }
  if (restoreBlocking) ::fcntl(use->fd(), F_SETFL, flags);
  if (error != 0) return Fail(error);
  // Registered before it connected: the set is asked again, for what came already.
  if (readiness) net_internal::WatchReadiness(*readiness, use->fd(), s, false);
  return 0;
}

int Send(SOCKET s, const void* data, int len) {
  if (len < 0) return Fail(WSAEINVAL);
  if (data == nullptr && len > 0) return Fail(WSAEFAULT);
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  ssize_t sent = ::send(use->fd(), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (sent < 0) return Fail(net_internal::SendError(*use, errno));
  return static_cast<int>(sent);
}

int SendAll(SOCKET s, const void* data, int len, int timeoutMs, int* sent) {
  if (sent != nullptr) *sent = 0;
  if (len < 0 || timeoutMs < 0) return Fail(WSAEINVAL);
  if (data == nullptr && len > 0) return Fail(WSAEFAULT);
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  const auto* bytes = static_cast<const char*>(data);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int done = 0;
  int error = 0;
  while (done < len) {
    ssize_t n = ::send(use->fd(), bytes + done, static_cast<size_t>(len - done),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = net_internal::SendError(*use, errno);
      break;
    }
    // The buffer is full: wait for room, within what is left of the time.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = WSAETIMEDOUT;
      break;
    }
    pollfd room{use->fd(), POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      error = ErrorFromErrno(errno);
      break;
    }
  }
  if (sent != nullptr) *sent = done;
  if (error != 0) return Fail(error);
  return len;
}

int Receive(SOCKET s, void* buffer, int len) {
  if (len < 0) return Fail(WSAEINVAL);
  if (buffer == nullptr && len > 0) return Fail(WSAEFAULT);
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  ssize_t received = ::recv(use->fd(), buffer, static_cast<size_t>(len), 0);
  const int error = errno;
  // A receive, failed or not, re-enables the read event (or, at the end of the stream, brings
  // the close event).
  net_internal::AfterReceive(*use, received, error, static_cast<std::size_t>(len));
  if (received < 0) return Fail(ErrorFromErrno(error));
  return static_cast<int>(received);
}

int WaitReady(SOCKET s, bool forWrite, int timeoutMs) {
  if (timeoutMs < 0) return Fail(WSAEINVAL);
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd ready{use->fd(), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (polled > 0) return 1;
    if (polled == 0) return 0;
    if (errno != EINTR) return Fail(ErrorFromErrno(errno));
  }
}

int Shutdown(SOCKET s, int how) {
  int direction;
  switch (how) {
    case SD_RECEIVE:
      direction = SHUT_RD;
      break;
    case SD_SEND:
      direction = SHUT_WR;
      break;
    case SD_BOTH:
      direction = SHUT_RDWR;
      break;
    default:
      return Fail(WSAEINVAL);
  }
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  if (::shutdown(use->fd(), direction) != 0) return Fail(ErrorFromErrno(errno));
  MutexLock lock(Table().mutex);
  SocketEntry& entry = use->entry();
  if (direction != SHUT_RD) entry.sendShut = true;
  // A receive side shut here is no close by the peer: no more read or close events.
  if (direction != SHUT_WR) entry.receiveShut = true;
  return 0;
}

int Close(SOCKET s) {
  // This call holds the fd as one more user; the last user closes it, outside the lock.
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  bool othersUsing = false;
  std::shared_ptr<platform_internal::ThreadQueue> readiness;
  {
    SocketTable& table = Table();
    MutexLock lock(table.mutex);
    SocketEntry& entry = use->entry();
    ++entry.generation;
    entry.events = 0;
    entry.closed = true;
    readiness = std::move(entry.readiness);
    table.entries.Erase(s);
    othersUsing = entry.users > 1;
  }
  if (readiness) net_internal::UnwatchReadiness(*readiness, use->fd());
  // A call blocked on the socket in another thread returns now.
  if (othersUsing) ::shutdown(use->fd(), SHUT_RDWR);
  return 0;
}

int BytesWaiting(SOCKET s, unsigned long* count) {
  if (count == nullptr) return Fail(WSAEFAULT);
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  int waiting = 0;
  if (::ioctl(use->fd(), FIONREAD, &waiting) != 0) return Fail(ErrorFromErrno(errno));
  *count = static_cast<unsigned long>(waiting);
  return 0;
}

namespace {

// getsockname or getpeername of the socket into address.
int AddressOf(SOCKET s, sockaddr_in* address, int (*query)(int, sockaddr*, socklen_t*)) {
  if (address == nullptr) return Fail(WSAEFAULT);
  auto use = SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  socklen_t size = sizeof *address;
  if (query(use->fd(), reinterpret_cast<sockaddr*>(address), &size) != 0) {
    return Fail(ErrorFromErrno(errno));
  }
  return 0;
}

}  // namespace

int LocalAddress(SOCKET s, sockaddr_in* address) {
  return AddressOf(s, address, &::getsockname);
}

int PeerAddress(SOCKET s, sockaddr_in* address) {
  return AddressOf(s, address, &::getpeername);
}

int LastError() {
  return net_internal::lastError;
}

std::size_t OpenSocketCount() {
  SocketTable& table = Table();
  MutexLock lock(table.mutex);
  return table.entries.size();
}

}  // namespace net
