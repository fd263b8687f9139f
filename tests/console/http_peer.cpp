// The console tests' client over plain TCP or TLS.
#include "tests/console/http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace consoletest {

using Clock = std::chrono::steady_clock;

TestCertificates::TestCertificates(const std::string& address) {
  std::string error;
  const auto ca = certs::MakeCa("console test CA", certs::ValidForDays(2), &error);
  EXPECT_TRUE(ca) << error;
  if (ca) ca_ = *ca;
  server_ = Server(address);
  client_ = Client(0, 0);
}

HttpTls TestCertificates::Server(const std::string& address) const {
  certs::Holder holder;
  holder.name = "console test server";
  holder.ips = {address};
  std::string error;
  const auto pair = certs::Issue(ca_, holder, certs::ValidForDays(2), &error);
  EXPECT_TRUE(pair) << error;
  if (!pair) return {};
  return {pair->certificatePem, pair->keyPem};
}

ClientContext TestCertificates::Client(int fromVersion, int toVersion) const {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, fromVersion);
  SSL_CTX_set_max_proto_version(context, toVersion);
  // TLS 1.1 and older need the lowest security level of this OpenSSL even to be offered.
  if (fromVersion != 0 && fromVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(context, 0);
  BIO* bio =
      BIO_new_mem_buf(ca_.certificatePem.data(), static_cast<int>(ca_.certificatePem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context), ca);
  X509_free(ca);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Writes may be cut short and taken again from a buffer that moved.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ClientContext(context, &SSL_CTX_free);
}

HttpPeer::HttpPeer(const std::string& address, int port, const std::string& from, SSL_CTX* tls) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  if (connected_ && tls != nullptr) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a server that closed must not end the
    // test.
    std::signal(SIGPIPE, SIG_IGN);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), address.c_str());
    SSL_set_connect_state(ssl_);
  }
}

HttpPeer::~HttpPeer() {
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

std::string HttpPeer::version() const {
  return ssl_ != nullptr && secured_ ? SSL_get_version(ssl_) : "";
}

bool HttpPeer::Pump(Clock::time_point deadline) {
  for (;;) {
    if (closed_) return false;
    bool moved = false;
    short wanted = POLLIN;
    const auto settle = [&](int result) {
      switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
          return true;
        case SSL_ERROR_WANT_WRITE:
          wanted |= POLLOUT;
          return true;
        default:
          closed_ = true;  // refused, reset, or the end of the stream
          ERR_clear_error();
          return false;
      }
    };
    if (!secured_) {
      const int result = SSL_do_handshake(ssl_);
      if (result == 1) {
        secured_ = moved = true;
      } else if (!settle(result)) {
        return false;
      }
    }
    if (secured_) {
      // What came first: an answer that ends the connection must be read before a write fails.
      char buffer[65536];
      for (;;) {
        const int got = SSL_read(ssl_, buffer, sizeof buffer);
        if (got > 0) {
          received_.append(buffer, static_cast<std::size_t>(got));
          moved = true;
          continue;
        }
        if (!settle(got)) return moved;
        break;
      }
      while (!outbox_.empty()) {
        const int sent = SSL_write(ssl_, outbox_.data(), static_cast<int>(outbox_.size()));
        if (sent > 0) {
          outbox_.erase(0, static_cast<std::size_t>(sent));
          moved = true;
          continue;
        }
        const int why = SSL_get_error(ssl_, sent);
        if (why == SSL_ERROR_WANT_READ) break;
        if (why == SSL_ERROR_WANT_WRITE) {
          wanted |= POLLOUT;
          break;
        }
        // The server stopped taking bytes (it answered and closed): what it said may still be
        // waiting to be read, as with a plain socket.
        ERR_clear_error();
        outbox_.clear();
        writeFailed_ = moved = true;
        break;
      }
    }
    if (moved) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    pollfd ready{fd_, wanted, 0};
    ::poll(&ready, 1, static_cast<int>(std::min<long>(left, 50)));
  }
}

bool HttpPeer::Send(const std::string& bytes) {
  if (!connected_) return false;
  if (ssl_ == nullptr) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  outbox_ += bytes;
  started_ = true;
  const auto deadline = Clock::now() + 2s;
  while ((!secured_ || !outbox_.empty()) && Clock::now() < deadline) {
    if (!Pump(deadline)) break;
  }
  return !closed_ && !writeFailed_;
}

std::string HttpPeer::Read(std::chrono::milliseconds within, const std::string& until) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (!until.empty() && received_.find(until) != std::string::npos) break;
    if (ssl_ != nullptr && started_) {
      if (!Pump(deadline)) break;
      continue;
    }
    pollfd ready{fd_, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      closed_ = true;
      break;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return received_;
}

int HttpPeer::Status(std::chrono::milliseconds within) {
  const std::string text = Read(within, "\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return 0;
  return std::stoi(text.substr(9, 3));
}

std::string Get(const std::string& path, const std::string& extra) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace consoletest
