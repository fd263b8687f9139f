// The console's HTTP server over libmicrohttpd: its event loop on one thread, every bound set
// where the server starts, answers that wait held by suspending their connection.
#include "apps/qvhub/console/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace {

constexpr std::size_t kStreamBlock = 16 * 1024;  // what the library takes of a stream at once
constexpr int kListenBacklog = 128;
constexpr const char* kHeartbeat = ": still here\n\n";

std::string AddressText(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return "unknown";
  const auto* inet = reinterpret_cast<const sockaddr_in*>(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &inet->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(inet->sin_port));
}

HttpResponse PlainAnswer(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = text + "\n";
  return response;
}

std::string Lower(const char* text) {
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// One connection, from its accept to its close (the library's socket context).
struct ConnectionPlace {
  std::string peer;    // the client's address
  std::string target;  // the target of its current request, as sent
};

}  // namespace

// One request, from its whole head to its end (the library's request context). The server's
// thread only.
struct HttpServer::Exchange {
  enum class Step { kReceiving, kHandling, kWaiting, kAnswered };

  HttpServer* server = nullptr;
  ConnectionId id = 0;
  MHD_Connection* connection = nullptr;
  std::string peer;
  HttpRequest request;
  Step step = Step::kReceiving;
  bool bodyTooLarge = false;
  // What the handler chose.
  std::optional<HttpResponse> answer;
  bool deferred = false;
  bool streaming = false;
  HttpResponse streamHead;
};

thread_local HttpServer::Exchange* HttpServer::handling_ = nullptr;

// TLS 1.3 first, 1.2 the least; forward-secret key exchange and AEAD ciphers only (as the
// station links offer). Every one offered is strong, so the client's order is taken: the
// server's own would pick its group over the browser's first key share and cost a round trip.
const char* const HttpServer::kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA";

struct HttpServer::Callbacks {
  static void OnConnection(void* self, MHD_Connection* connection, void** context,
                           MHD_ConnectionNotificationCode what) {
    auto* server = static_cast<HttpServer*>(self);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      *context =
          new ConnectionPlace{AddressText(info != nullptr ? info->client_addr : nullptr), {}};
      server->CountConnection(connection, true);
    } else {
      delete static_cast<ConnectionPlace*>(*context);
      *context = nullptr;
      server->CountConnection(connection, false);
    }
  }

  // The target as sent, before the library splits it (and before it would decode it).
  static void* OnTarget(void*, const char* target, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      static_cast<ConnectionPlace*>(info->socket_context)->target = target;
    }
    return nullptr;
  }

  // Paths and queries are handed on as sent.
  static std::size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char*,
                              const char* method, const char* version, const char* upload,
                              std::size_t* uploadSize, void** context) {
    auto* server = static_cast<HttpServer*>(self);
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) {
      // The head is whole: checked now, the body (if any) comes in the next calls.
      *context = server->Begin(connection, method, version);
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      std::string& body = exchange->request.body;
      if (body.size() + *uploadSize > server->limits_.request.maxBodyBytes) {
        exchange->bodyTooLarge = true;
      } else {
        body.append(upload, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    if (exchange->step != Exchange::Step::kWaiting) server->RequestWhole(connection);
    const bool goOn = exchange->step == Exchange::Step::kWaiting ? server->TakeAnswer(*exchange)
                                                                 : server->Handle(*exchange);
    return goOn ? MHD_YES : MHD_NO;
  }

  static void OnCompleted(void* self, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode why) {
    auto* server = static_cast<HttpServer*>(self);
    if (why == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      // Kept alive: back to the idle bound until its next request.
      MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                                static_cast<unsigned int>(server->limits_.idleTimeout.count()));
      server->AwaitRequest(connection);
    }
    server->Completed(static_cast<Exchange*>(*context),
                      why == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED);
    *context = nullptr;
  }

  static ssize_t ReadStream(void* context, std::uint64_t, char* buffer, std::size_t max) {
    auto* exchange = static_cast<Exchange*>(context);
    return exchange->server->ReadStream(*exchange, buffer, max);
  }

  static MHD_Result CollectHeader(void* request, MHD_ValueKind, const char* name,
                                  const char* value) {
    // The blanks around a value are not part of it; the library leaves those after it.
    std::string_view text = value != nullptr ? value : "";
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
      text.remove_suffix(1);
    static_cast<HttpRequest*>(request)->headers.emplace_back(Lower(name), std::string(text));
    return MHD_YES;
  }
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
  const auto fail = [&](const std::string& reason) {
    *message = fmt::format("cannot serve {} on {}:{}: {}", what, address, port, reason);
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    return false;
  };
  if (tls_ && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    return fail("this build's HTTP library has no TLS");
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    return fail("not an IPv4 address");
  }
  // The listening socket is made here so that its options are ours: a restart may bind at once
  // (SO_REUSEADDR), and no SO_REUSEPORT lets a second station share the port.
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return fail(std::strerror(errno));
  const int yes = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(listen_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listen_, kListenBacklog) != 0) {
    return fail(std::strerror(errno));
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(bound.sin_port);
  const auto callback = [](auto function) { return reinterpret_cast<intptr_t>(function); };
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listen_, nullptr},
      // More connections wait in the listening queue; more from one address are closed.
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits_.maxConnections), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits_.maxConnectionsPerAddress),
       nullptr},
      // The request head must fit in the connection's memory (431, or 414 for the request line).
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.connectionMemory),
       nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits_.idleTimeout.count()), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, callback(&Callbacks::OnConnection), this},
      {MHD_OPTION_NOTIFY_COMPLETED, callback(&Callbacks::OnCompleted), this},
      {MHD_OPTION_URI_LOG_CALLBACK, callback(&Callbacks::OnTarget), this},
      {MHD_OPTION_UNESCAPE_CALLBACK, callback(&Callbacks::KeepEscapes), nullptr},
  };
  if (tls_) {
    // The certificate, its key and the protocols; nothing is asked of the client.
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls_->certificatePem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls_->keyPem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  // One thread of the library's own serves every connection from its epoll set; a connection
  // whose answer waits is suspended until Respond, its fallback or a stream's bytes resume it.
  const unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                             MHD_ALLOW_SUSPEND_RESUME | (tls_ ? MHD_USE_TLS : 0);
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::OnRequest, this,
                             MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return fail(tls_ ? "the HTTP library could not start its TLS (it refused the certificate, "
                       "the key or the protocols)"
                     : "the HTTP library could not start");
  }
  timekeeper_ = std::thread([this] { KeepTime(); });
  return true;
}

void HttpServer::Stop() {
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    // The library must hold no connection suspended when it stops: each is let go, and its
    // request ends without an answer.
    for (auto& [id, waiting] : waiting_) {
      waiting.answered = true;
      if (waiting.suspended) {
        waiting.suspended = false;
        MHD_resume_connection(waiting.connection);
      }
    }
    for (auto& [id, stream] : streams_) {
      if (stream.suspended) {
        stream.suspended = false;
        MHD_resume_connection(stream.connection);
      }
    }
  }
  timeChanged_.notify_all();
  if (timekeeper_.joinable()) timekeeper_.join();
  if (daemon_ != nullptr) {
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
    listen_ = -1;
  }
}

HttpServer::Exchange* HttpServer::Begin(MHD_Connection* connection, const char* method,
                                        const char* version) {
  auto* exchange = new Exchange;
  exchange->server = this;
  exchange->id = nextId_++;
  exchange->connection = connection;
  std::string target;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      info != nullptr && info->socket_context != nullptr) {
    const auto* place = static_cast<const ConnectionPlace*>(info->socket_context);
    exchange->peer = place->peer;
    target = place->target;
  }
  HttpRequest& request = exchange->request;
  request.method = method;
  request.version = version;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &Callbacks::CollectHeader, &request);
  SetTarget(target, &request);
  std::size_t headBytes = 0;
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE)) {
    headBytes = info->header_size;
  }
  if (const std::optional<HttpRefusal> refusal =
          CheckRequestHead(request, target, headBytes, limits_.request)) {
    {
      MutexLock lock(mutex_);
      ++counts_.refused;
    }
    exchange->step = Exchange::Step::kAnswered;
    Queue(*exchange, PlainAnswer(refusal->status, refusal->reason));
  }
  return exchange;
}

bool HttpServer::Handle(Exchange& exchange) {
  // Refused after its head, and the refusal could not be queued: the connection ends.
  if (exchange.step == Exchange::Step::kAnswered) return false;
  if (exchange.bodyTooLarge) {
    exchange.step = Exchange::Step::kAnswered;
    return Queue(exchange, PlainAnswer(413, "the request's body is too large"));
  }
  {
    MutexLock lock(mutex_);
    if (stopped_) return false;
    ++counts_.requests;
  }
  exchange.step = Exchange::Step::kHandling;
  handling_ = &exchange;
  handler_(exchange.id, exchange.request, exchange.peer);
  handling_ = nullptr;
  if (exchange.answer) {
    exchange.step = Exchange::Step::kAnswered;
    return Queue(exchange, *exchange.answer);
  }
  if (exchange.streaming) {
    exchange.step = Exchange::Step::kAnswered;
    return QueueStream(exchange);
  }
  if (!exchange.deferred) {
    // A handler that left the request unanswered: said plainly rather than left hanging.
    exchange.step = Exchange::Step::kAnswered;
    return Queue(exchange, PlainAnswer(500, "the request was not answered"));
  }
  MutexLock lock(mutex_);
  const auto found = waiting_.find(exchange.id);
  if (stopped_ || found == waiting_.end()) return false;
  exchange.step = Exchange::Step::kWaiting;
  if (found->second.answered) {
    // Answered from another thread while the handler was still at work.
    HttpResponse answer = std::move(found->second.answer);
    waiting_.erase(found);
    exchange.step = Exchange::Step::kAnswered;
    lock.unlock();
    return Queue(exchange, answer);
  }
  found->second.suspended = true;
  MHD_suspend_connection(exchange.connection);
  return true;
}

bool HttpServer::TakeAnswer(Exchange& exchange) {
  HttpResponse answer;
  {
    MutexLock lock(mutex_);
    const auto found = waiting_.find(exchange.id);
    if (stopped_ || found == waiting_.end() || !found->second.answered) return false;
    answer = std::move(found->second.answer);
    waiting_.erase(found);
  }
  exchange.step = Exchange::Step::kAnswered;
  return Queue(exchange, answer);
}

namespace {

// Adds the answer's own fields; false when the library refused one.
bool AddFields(MHD_Response* answer, const HttpResponse& response) {
  if (!response.contentType.empty() &&
      MHD_add_response_header(answer, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str()) !=
          MHD_YES) {
    return false;
  }
  for (const auto& [name, value] : response.headers) {
    if (MHD_add_response_header(answer, name.c_str(), value.c_str()) != MHD_YES) return false;
  }
  return true;
}

}  // namespace

bool HttpServer::Queue(Exchange& exchange, const HttpResponse& response) {
  MHD_Response* answer = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  if (answer == nullptr) return false;
  bool queued = AddFields(answer, response);
  // From now on the reader must take something of the answer within the write stall.
  MHD_set_connection_option(exchange.connection, MHD_CONNECTION_OPTION_TIMEOUT,
                            static_cast<unsigned int>(limits_.writeStall.count()));
  queued =
      queued && MHD_queue_response(exchange.connection, static_cast<unsigned int>(response.status),
                                   answer) == MHD_YES;
  MHD_destroy_response(answer);
  return queued;
}

bool HttpServer::QueueStream(Exchange& exchange) {
  MHD_Response* answer = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, kStreamBlock, &Callbacks::ReadStream, &exchange, nullptr);
  if (answer == nullptr) return false;
  bool queued = AddFields(answer, exchange.streamHead);
  MHD_set_connection_option(exchange.connection, MHD_CONNECTION_OPTION_TIMEOUT,
                            static_cast<unsigned int>(limits_.writeStall.count()));
  queued = queued && MHD_queue_response(exchange.connection,
                                        static_cast<unsigned int>(exchange.streamHead.status),
                                        answer) == MHD_YES;
  MHD_destroy_response(answer);
  return queued;
}

long HttpServer::ReadStream(Exchange& exchange, char* buffer, std::size_t max) {
  MutexLock lock(mutex_);
  const auto found = streams_.find(exchange.id);
  if (stopped_ || found == streams_.end() || found->second.dropped) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  Streaming& stream = found->second;
  const std::size_t pending = stream.backlog.size() - stream.taken;
  if (pending == 0) {
    // Nothing to send: the library lets the connection be until Publish resumes it.
    stream.suspended = true;
    MHD_suspend_connection(stream.connection);
    return 0;
  }
  const std::size_t size = std::min(pending, max);
  std::memcpy(buffer, stream.backlog.data() + stream.taken, size);
  stream.taken += size;
  if (stream.taken == stream.backlog.size()) {
    stream.backlog.clear();
    stream.taken = 0;
    if (stream.backlog.capacity() > 4 * kStreamBlock) stream.backlog.shrink_to_fit();
  } else if (stream.taken > stream.backlog.size() / 2) {
    stream.backlog.erase(0, stream.taken);
    stream.taken = 0;
  }
  return static_cast<long>(size);
}

void HttpServer::Respond(ConnectionId id, HttpResponse response) {
  if (handling_ != nullptr && handling_->server == this && handling_->id == id) {
    if (!handling_->answer && !handling_->streaming) handling_->answer = std::move(response);
    return;
  }
  MutexLock lock(mutex_);
  if (stopped_) return;
  const auto found = waiting_.find(id);
  if (found == waiting_.end() || found->second.answered) return;
  Waiting& waiting = found->second;
  waiting.answered = true;
  waiting.answer = std::move(response);
  if (waiting.suspended) {
    waiting.suspended = false;
    MHD_resume_connection(waiting.connection);
  }
}

void HttpServer::Defer(ConnectionId id, std::chrono::milliseconds wait, HttpResponse fallback) {
  if (handling_ == nullptr || handling_->server != this || handling_->id != id) return;
  if (handling_->answer || handling_->streaming || handling_->deferred) return;
  handling_->deferred = true;
  {
    MutexLock lock(mutex_);
    Waiting& waiting = waiting_[id];
    waiting.connection = handling_->connection;
    waiting.deadline = wait.count() > 0 ? Clock::now() + wait : Clock::time_point::max();
    waiting.fallback = std::move(fallback);
  }
  timeChanged_.notify_all();
}

bool HttpServer::OpenStream(ConnectionId id, const HttpResponse& head, const std::string& first) {
  if (handling_ == nullptr || handling_->server != this || handling_->id != id) return false;
  if (handling_->answer || handling_->streaming || handling_->deferred) return false;
  {
    MutexLock lock(mutex_);
    if (stopped_ || streams_.size() >= limits_.maxStreams) return false;
    Streaming& stream = streams_[id];
    stream.connection = handling_->connection;
    stream.backlog = first;
    stream.lastPublished = Clock::now();
    counts_.streams = streams_.size();
  }
  handling_->streaming = true;
  handling_->streamHead = head;
  return true;
}

void HttpServer::Publish(const std::string& bytes) {
  MutexLock lock(mutex_);
  if (stopped_) return;
  const Clock::time_point now = Clock::now();
  for (auto& [id, stream] : streams_) {
    if (stream.dropped) continue;
    if (stream.backlog.size() - stream.taken + bytes.size() > limits_.streamBacklogBytes) {
      // The reader is that far behind: nothing more is kept for it, and it is ended.
      stream.dropped = true;
      std::string().swap(stream.backlog);
      stream.taken = 0;
      ++counts_.streamsDropped;
    } else {
      stream.backlog += bytes;
      stream.lastPublished = now;
    }
    if (stream.suspended) {
      stream.suspended = false;
      MHD_resume_connection(stream.connection);
    }
  }
}

HttpServer::Counts HttpServer::GetCounts() const {
  MutexLock lock(mutex_);
  return counts_;
}

void HttpServer::Completed(Exchange* exchange, bool timedOut) {
  if (exchange == nullptr) return;
  {
    MutexLock lock(mutex_);
    waiting_.erase(exchange->id);
    streams_.erase(exchange->id);
    counts_.streams = streams_.size();
    if (timedOut) ++counts_.timedOut;
  }
  delete exchange;
}

void HttpServer::CountConnection(MHD_Connection* connection, bool opened) {
  int socket = -1;
  if (opened) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) socket = ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
  }
  {
    MutexLock lock(mutex_);
    if (opened) {
      ++counts_.accepted;
      ++counts_.connections;
      if (socket >= 0) unfinished_[connection] = {socket, Clock::now() + limits_.requestTime};
    } else {
      if (counts_.connections > 0) --counts_.connections;
      if (const auto found = unfinished_.find(connection); found != unfinished_.end()) {
        socket = found->second.socket;
        unfinished_.erase(found);
      }
    }
  }
  if (opened) {
    timeChanged_.notify_all();
  } else if (socket >= 0) {
    ::close(socket);
  }
}

void HttpServer::RequestWhole(MHD_Connection* connection) {
  MutexLock lock(mutex_);
  if (const auto found = unfinished_.find(connection); found != unfinished_.end()) {
    found->second.deadline = Clock::time_point::max();
  }
}

void HttpServer::AwaitRequest(MHD_Connection* connection) {
  {
    MutexLock lock(mutex_);
    const auto found = unfinished_.find(connection);
    if (found == unfinished_.end()) return;
    found->second.deadline = Clock::now() + limits_.requestTime;
  }
  timeChanged_.notify_all();
}

void HttpServer::KeepTime() {
  MutexLock lock(mutex_);
  while (!stopped_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + limits_.heartbeat;
    for (auto& [id, waiting] : waiting_) {
      if (waiting.answered) continue;
      if (waiting.deadline > now) {
        next = std::min(next, waiting.deadline);
        continue;
      }
      waiting.answered = true;
      waiting.answer = waiting.fallback;
      if (waiting.suspended) {
        waiting.suspended = false;
        MHD_resume_connection(waiting.connection);
      }
    }
    for (auto& [connection, unfinished] : unfinished_) {
      if (unfinished.deadline > now) {
        next = std::min(next, unfinished.deadline);
        continue;
      }
      // Its request is not whole in time: the library sees the connection end and closes it.
      unfinished.deadline = Clock::time_point::max();
      ::shutdown(unfinished.socket, SHUT_RDWR);
    }
    for (auto& [id, stream] : streams_) {
      if (stream.dropped) continue;
      if (now - stream.lastPublished >= limits_.heartbeat) {
        stream.backlog += kHeartbeat;
        stream.lastPublished = now;
        if (stream.suspended) {
          stream.suspended = false;
          MHD_resume_connection(stream.connection);
        }
      }
      next = std::min(next, stream.lastPublished + limits_.heartbeat);
    }
    timeChanged_.wait_until(lock, next);
  }
}
