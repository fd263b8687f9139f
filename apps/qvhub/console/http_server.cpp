// The console's HTTP server: one epoll loop, every bound in one place.
#include "apps/qvhub/console/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kMaxAcceptsPerWake = 64;
constexpr std::size_t kMaxStreamInput = 64 * 1024;  // what a stream's reader may send us
constexpr auto kAcceptPause = std::chrono::milliseconds(250);
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

const std::string kStopped;

std::string PeerText(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(peer.sin_port));
}

// The status line and standard fields of an answer; the body follows.
std::string ResponseHead(const HttpResponse& response, std::size_t contentLength, bool close,
                         bool stream) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, HttpReasonPhrase(response.status));
  if (!response.contentType.empty()) head += "Content-Type: " + response.contentType + "\r\n";
  if (!stream) head += fmt::format("Content-Length: {}\r\n", contentLength);
  for (const auto& [name, value] : response.headers)
    head += name + ": " + value + "\r\n";
  head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

HttpResponse PlainAnswer(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = text + "\n";
  return response;
}

}  // namespace

struct HttpServer::Connection {
  ConnectionId id = 0;
  int fd = -1;
  std::string peer;
  State state = State::kIdle;
  std::string in;
  std::string out;
  std::size_t outSent = 0;
  bool closeAfterWrite = false;
  bool keepAlive = true;
  bool registered = false;  // with the epoll set
  bool writeArmed = false;
  bool readWatched = false;
  bool peerDone = false;        // the client shut its side
  std::size_t streamInput = 0;  // bytes a stream's reader sent
  Clock::time_point since{};    // when the current state's time bound started
  Clock::time_point lastProgress{};
  Clock::time_point lastStreamWrite{};
  Clock::time_point deferDeadline = Clock::time_point::max();
  HttpResponse fallback;
};

bool IsLoopbackAddress(const std::string& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  return (ntohl(parsed.s_addr) >> 24) == 127;
}

HttpServer::HttpServer(Limits limits) : limits_(std::move(limits)) {}

HttpServer::~HttpServer() {
  Stop();
}

bool HttpServer::Start(const std::string& address, int port, Handler handler,
                       const std::string& what, std::string* message) {
  handler_ = std::move(handler);
  const auto fail = [&](int error) {
    *message =
        fmt::format("cannot serve {} on {}:{}: {}", what, address, port, std::strerror(error));
    return false;
  };
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    *message = fmt::format("cannot serve {} on {}:{}: not an IPv4 address", what, address, port);
    return false;
  }
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return fail(errno);
  // A restart may bind at once; no SO_REUSEPORT, so that a second station cannot share the port.
  const int yes = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(listen_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listen_, 128) != 0) {
    const int error = errno;
    ::close(listen_);
    listen_ = -1;
    return fail(error);
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(bound.sin_port);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return fail(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // the listening socket
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &event);
  listenWatched_ = true;
  event.data.u64 = ~std::uint64_t{0};  // the wake-up
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  thread_ = std::thread([this] {
    threadId_ = std::this_thread::get_id();
    Loop();
  });
  return true;
}

void HttpServer::Stop() {
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    answers_.clear();
    streams_.clear();
  }
  stopping_ = true;
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  for (auto& [id, connection] : connections_)
    ::close(connection->fd);
  connections_.clear();
  for (int* fd : {&listen_, &epoll_, &wake_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void HttpServer::Wake() {
  if (woken_.exchange(true)) return;  // one wake-up in flight is enough
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void HttpServer::Respond(ConnectionId id, HttpResponse response) {
  if (std::this_thread::get_id() == threadId_) {
    // From the handler: answered in place (the caller writes it out).
    const auto found = connections_.find(id);
    if (found != connections_.end() &&
        (found->second->state == State::kHandling || found->second->state == State::kWaiting)) {
      QueueResponse(*found->second, response, false);
      if (id != handling_) WriteOut(id);
    }
    return;
  }
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    answers_.emplace_back(id, std::move(response));
  }
  Wake();
}

void HttpServer::Defer(ConnectionId id, std::chrono::milliseconds wait, HttpResponse fallback) {
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second->state != State::kHandling) return;
  Connection& connection = *found->second;
  connection.state = State::kWaiting;
  connection.deferDeadline = wait.count() > 0 ? Clock::now() + wait : Clock::time_point::max();
  connection.fallback = std::move(fallback);
}

bool HttpServer::OpenStream(ConnectionId id, const HttpResponse& head, const std::string& first) {
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second->state != State::kHandling) return false;
  Connection& connection = *found->second;
  {
    MutexLock lock(mutex_);
    if (streams_.size() >= limits_.maxStreams) return false;
    streams_[id];
    counts_.streams = streams_.size();
  }
  connection.state = State::kStreaming;
  connection.keepAlive = false;
  connection.out += ResponseHead(head, 0, true, true);
  connection.out += first;
  connection.lastProgress = connection.lastStreamWrite = Clock::now();
  return true;
}

void HttpServer::Publish(const std::string& bytes) {
  bool any = false;
  {
    MutexLock lock(mutex_);
    for (auto& [id, backlog] : streams_) {
      if (backlog.overflowed) continue;
      if (backlog.bytes.size() + bytes.size() > limits_.streamBacklogBytes) {
        backlog.overflowed = true;
        backlog.bytes.clear();
        backlog.bytes.shrink_to_fit();
      } else {
        backlog.bytes += bytes;
      }
      any = true;
    }
  }
  if (any) Wake();
}

HttpServer::Counts HttpServer::GetCounts() const {
  MutexLock lock(mutex_);
  return counts_;
}

HttpServer::Clock::time_point HttpServer::NextDeadline() const {
  Clock::time_point next = Clock::now() + kLongestWait;
  if (!listenWatched_ && listen_ >= 0) next = std::min(next, listenPausedUntil_);
  for (const auto& [id, connection] : connections_) {
    switch (connection->state) {
      case State::kIdle:
        next = std::min(next, connection->since + limits_.idleTimeout);
        break;
      case State::kReading:
        next = std::min(next, connection->since + limits_.requestTimeout);
        break;
      case State::kWaiting:
        next = std::min(next, connection->deferDeadline);
        break;
      case State::kStreaming:
        next = std::min(next, connection->lastStreamWrite + limits_.heartbeat);
        break;
      default:
        break;
    }
    if (!connection->out.empty()) {
      next = std::min(next, connection->lastProgress + limits_.writeStall);
    }
  }
  return next;
}

void HttpServer::Loop() {
  epoll_event events[64];
  while (!stopping_) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(NextDeadline() - Clock::now());
    const int timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    const int ready = ::epoll_wait(epoll_, events, 64, timeout);
    if (stopping_) break;
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == 0) {
        AcceptAll();
        continue;
      }
      if (key == ~std::uint64_t{0}) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
        woken_ = false;
        continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) OnReadable(key);
      if (events[i].events & EPOLLOUT) OnWritable(key);
    }
    TakeAnswers();
    TakeStreamBytes();
    CheckTimes();
  }
}

void HttpServer::AcceptAll() {
  for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop listening for a while rather than spin on the backlog.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
        listenWatched_ = false;
        listenPausedUntil_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    if (connections_.size() >= limits_.maxConnections) {
      {
        MutexLock lock(mutex_);
        ++counts_.refusedBusy;
      }
      const HttpResponse busy = PlainAnswer(503, "too many connections at once; try again later");
      const std::string bytes = ResponseHead(busy, busy.body.size(), true, false) + busy.body;
      [[maybe_unused]] const ssize_t sent =
          ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto connection = std::make_unique<Connection>();
    connection->id = nextId_++;
    connection->fd = fd;
    connection->peer = PeerText(peer);
    connection->since = connection->lastProgress = Clock::now();
    Connection& added = *connection;
    connections_.emplace(added.id, std::move(connection));
    Watch(added);
    MutexLock lock(mutex_);
    ++counts_.accepted;
    counts_.connections = connections_.size();
  }
}

// Reading is watched while a request may come (idle, reading, streaming, and waiting for an
// answer until the client shuts its side); writing while an answer waits for room.
void HttpServer::Watch(Connection& connection) {
  const bool read = connection.state == State::kIdle || connection.state == State::kReading ||
                    connection.state == State::kStreaming ||
                    (connection.state == State::kWaiting && !connection.peerDone);
  const bool write = connection.outSent < connection.out.size();
  if (connection.registered && read == connection.readWatched && write == connection.writeArmed) {
    return;
  }
  epoll_event event{};
  event.events = (read ? (EPOLLIN | EPOLLRDHUP) : 0u) | (write ? EPOLLOUT : 0u);
  event.data.u64 = connection.id;
  ::epoll_ctl(epoll_, connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd, &event);
  connection.registered = true;
  connection.readWatched = read;
  connection.writeArmed = write;
}

long HttpServer::ReadSome(Connection& connection, char* buffer, std::size_t size) {
  return ::recv(connection.fd, buffer, size, 0);
}

long HttpServer::WriteSome(Connection& connection, const char* bytes, std::size_t size) {
  return ::send(connection.fd, bytes, size, MSG_NOSIGNAL);
}

void HttpServer::OnReadable(ConnectionId id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  const std::size_t bound = limits_.request.maxHeadBytes + limits_.request.maxBodyBytes;
  char buffer[kReadChunk];
  for (;;) {
    const long got = ReadSome(connection, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      // The client has gone, or shut its side: a waiting answer is still sent.
      if (got == 0 && connection.state == State::kWaiting) {
        connection.peerDone = true;
        connection.keepAlive = false;
        Watch(connection);
        return;
      }
      Close(id);
      return;
    }
    if (connection.state == State::kStreaming) {
      // A stream's reader has nothing to say; a flood of it ends the stream.
      connection.streamInput += static_cast<std::size_t>(got);
      if (connection.streamInput > kMaxStreamInput) {
        Close(id);
        return;
      }
      continue;
    }
    if (connection.state == State::kWaiting) {
      // A request sent before its predecessor was answered waits in the buffer.
      if (connection.in.size() + static_cast<std::size_t>(got) > bound) {
        Close(id);
        return;
      }
      connection.in.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (connection.state == State::kIdle) {
      connection.state = State::kReading;
      connection.since = Clock::now();
    }
    connection.in.append(buffer, static_cast<std::size_t>(got));
    if (connection.in.size() > bound) break;
    if (static_cast<std::size_t>(got) < sizeof buffer) break;
  }
  if (connection.state == State::kReading) HandleInput(id);
}

void HttpServer::HandleInput(ConnectionId id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  HttpRequest request;
  const ParseResult parsed = ParseRequest(connection.in, limits_.request, &request);
  const std::size_t bound = limits_.request.maxHeadBytes + limits_.request.maxBodyBytes;
  if (parsed.outcome == ParseOutcome::kIncomplete) {
    if (connection.in.size() <= bound) return;
    QueueResponse(connection, PlainAnswer(431, "the request is too large"), true);
  } else if (parsed.outcome == ParseOutcome::kRefused) {
    QueueResponse(connection, PlainAnswer(parsed.status, parsed.reason), true);
  }
  if (parsed.outcome != ParseOutcome::kComplete) {
    connection.in.clear();
    connection.in.shrink_to_fit();
    {
      MutexLock lock(mutex_);
      ++counts_.refused;
    }
    WriteOut(id);
    return;
  }
  connection.in.erase(0, parsed.consumed);
  connection.keepAlive = request.KeepAlive();
  connection.state = State::kHandling;
  {
    MutexLock lock(mutex_);
    ++counts_.requests;
  }
  handling_ = id;
  handler_(id, request, connection.peer);
  handling_ = 0;
  // The handler may have closed nothing, but a connection is only ours while it is in the map.
  found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& after = *found->second;
  if (after.state == State::kHandling) {
    // A handler that left the request unanswered: said plainly rather than left hanging.
    QueueResponse(after, PlainAnswer(500, "the request was not answered"), true);
  }
  WriteOut(id);
}

void HttpServer::QueueResponse(Connection& connection, const HttpResponse& response, bool close) {
  const bool closing = close || !connection.keepAlive || connection.peerDone;
  connection.out += ResponseHead(response, response.body.size(), closing, false);
  connection.out += response.body;
  connection.closeAfterWrite = closing;
  connection.state = State::kWriting;
  connection.lastProgress = Clock::now();
  connection.deferDeadline = Clock::time_point::max();
  connection.fallback = HttpResponse{};
}

void HttpServer::WriteOut(ConnectionId id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  while (connection.outSent < connection.out.size()) {
    const long sent = WriteSome(connection, connection.out.data() + connection.outSent,
                                connection.out.size() - connection.outSent);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent <= 0) {
      Close(id);
      return;
    }
    connection.outSent += static_cast<std::size_t>(sent);
    connection.lastProgress = Clock::now();
  }
  const bool drained = connection.outSent == connection.out.size();
  if (drained) {
    connection.out.clear();
    connection.outSent = 0;
    if (connection.out.capacity() > kReadChunk) connection.out.shrink_to_fit();
  }
  if (drained && connection.state == State::kWriting) {
    if (connection.closeAfterWrite) {
      Close(id);
      return;
    }
    connection.state = State::kIdle;
    connection.since = Clock::now();
  }
  Watch(connection);
  // A request that came while the last one was answered is taken now.
  if (drained && connection.state == State::kIdle && !connection.in.empty()) {
    connection.state = State::kReading;
    connection.since = Clock::now();
    HandleInput(id);
  }
}

void HttpServer::OnWritable(ConnectionId id) {
  WriteOut(id);
}

void HttpServer::TakeAnswers() {
  std::vector<std::pair<ConnectionId, HttpResponse>> answers;
  {
    MutexLock lock(mutex_);
    answers.swap(answers_);
  }
  for (auto& [id, response] : answers) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    Connection& connection = *found->second;
    if (connection.state != State::kWaiting && connection.state != State::kHandling) continue;
    QueueResponse(connection, response, false);
    WriteOut(id);
  }
}

void HttpServer::TakeStreamBytes() {
  std::vector<ConnectionId> overflowed;
  std::vector<std::pair<ConnectionId, std::string>> bytes;
  {
    MutexLock lock(mutex_);
    for (auto& [id, backlog] : streams_) {
      if (backlog.overflowed) {
        overflowed.push_back(id);
        continue;
      }
      if (backlog.bytes.empty()) continue;
      const auto found = connections_.find(id);
      // What the socket has not taken yet stays in the backlog, so that the bound holds.
      if (found != connections_.end() && !found->second->out.empty()) continue;
      bytes.emplace_back(id, std::move(backlog.bytes));
      backlog.bytes = std::string();
    }
    counts_.streamsDropped += overflowed.size();
  }
  for (const ConnectionId id : overflowed)
    Close(id);
  for (auto& [id, chunk] : bytes) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    Connection& connection = *found->second;
    const bool wasEmpty = connection.out.empty();
    connection.out += chunk;
    connection.lastStreamWrite = Clock::now();
    if (wasEmpty) connection.lastProgress = Clock::now();
    WriteOut(id);
  }
}

void HttpServer::CheckTimes() {
  const Clock::time_point now = Clock::now();
  if (!listenWatched_ && listen_ >= 0 && now >= listenPausedUntil_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &event);
    listenWatched_ = true;
  }
  std::vector<ConnectionId> timedOut;
  std::vector<ConnectionId> fallbacks;
  std::vector<ConnectionId> heartbeats;
  std::size_t late = 0;  // requests answered 408
  for (const auto& [id, connection] : connections_) {
    if (!connection->out.empty() && now - connection->lastProgress >= limits_.writeStall) {
      timedOut.push_back(id);
      continue;
    }
    switch (connection->state) {
      case State::kIdle:
        if (now - connection->since >= limits_.idleTimeout) timedOut.push_back(id);
        break;
      case State::kReading:
        if (now - connection->since >= limits_.requestTimeout) {
          QueueResponse(*connection, PlainAnswer(408, "the request took too long to arrive"), true);
          fallbacks.push_back(id);
          ++late;
        }
        break;
      case State::kWaiting:
        if (now >= connection->deferDeadline) {
          QueueResponse(*connection, connection->fallback, false);
          fallbacks.push_back(id);
        }
        break;
      case State::kStreaming:
        if (now - connection->lastStreamWrite >= limits_.heartbeat) heartbeats.push_back(id);
        break;
      default:
        break;
    }
  }
  if (!timedOut.empty() || late > 0) {
    MutexLock lock(mutex_);
    counts_.timedOut += timedOut.size() + late;
  }
  for (const ConnectionId id : timedOut)
    Close(id);
  for (const ConnectionId id : fallbacks)
    WriteOut(id);
  for (const ConnectionId id : heartbeats) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    found->second->out += ": still here\n\n";
    found->second->lastStreamWrite = now;
    WriteOut(id);
  }
}

void HttpServer::Close(ConnectionId id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second->fd, nullptr);
  ::close(found->second->fd);
  connections_.erase(found);
  MutexLock lock(mutex_);
  streams_.erase(id);
  counts_.connections = connections_.size();
  counts_.streams = streams_.size();
}
