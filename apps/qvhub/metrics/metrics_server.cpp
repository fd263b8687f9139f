// The station's metrics over HTTP.
#include "apps/qvhub/metrics/metrics_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr auto kFreshWait = std::chrono::seconds(1);
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
// Scrapes are few: two workers, one request per connection, small bounded requests.
constexpr std::size_t kWorkers = 2;

// Why address:port cannot be bound, found by trying once more as the server does.
std::string BindFailure(const std::string& address, int port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return "not an IPv4 address";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
  const int error = errno;
  ::close(fd);
  return bound ? "the address could not be listened on" : std::strerror(error);
}

}  // namespace

struct MetricsServer::Http {
  httplib::Server server;
};

MetricsServer::MetricsServer() : http_(std::make_unique<Http>()) {}

MetricsServer::~MetricsServer() {
  Stop();
  if (wake_ >= 0) ::close(wake_);
}

bool MetricsServer::Start(const std::string& address, int port, std::string* message) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    *message = fmt::format("cannot serve the metrics: {}", std::strerror(errno));
    return false;
  }
  httplib::Server& server = http_->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_payload_max_length(4096);
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    const std::string text = Text();
    if (text.empty()) {
      response.status = 503;
      response.set_content("the station has not answered yet\n", "text/plain");
      return;
    }
    response.set_content(text, kContentType);
  });
  if (!server.bind_to_port(address, port)) {
    *message = fmt::format("cannot serve the metrics on {}:{}: {}", address, port,
                           BindFailure(address, port));
    return false;
  }
  listener_ = std::thread([&server] { server.listen_after_bind(); });
  // A stop that came before the loop runs would not reach it.
  for (int i = 0; i < 200 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

std::string MetricsServer::Text() {
  MutexLock lock(mutex_);
  const std::uint64_t ticket = ++asked_;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  answered_.wait_for(lock, kFreshWait,
                     [&]() REQUIRES(mutex_) { return rendered_ >= ticket || stopping_; });
  return latest_;
}

void MetricsServer::Answer(const std::function<std::string()>& render) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
  std::uint64_t asked = 0;
  {
    MutexLock lock(mutex_);
    asked = asked_;
  }
  // Rendered without the lock: a scrape that asks meanwhile wakes the window thread again.
  std::string text = render();
  MutexLock lock(mutex_);
  latest_ = std::move(text);
  rendered_ = asked;
  answered_.notify_all();
}

void MetricsServer::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    answered_.notify_all();
  }
  if (listener_.joinable()) {
    http_->server.stop();
    listener_.join();
  }
}
