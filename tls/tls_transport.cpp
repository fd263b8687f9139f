// The TLS transport over memory buffers and the platform's socket calls.
#include "tls/tls_transport.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// A read of the socket takes a little more than the plain bytes asked for, so that the records
// holding them (22 bytes of framing each in TLS 1.3, more in 1.2) come in one receive without
// taking much beyond; and at least two records of one image each, so that a small read still
// completes one.
constexpr std::size_t kMaxCipherRead = 96 * 1024;
std::size_t CipherBytesFor(std::size_t plainBytes) {
  return std::clamp<std::size_t>(plainBytes + plainBytes / 16 + 128, 2048, kMaxCipherRead);
}
constexpr std::size_t kHandshakeRead = 16 * 1024 + 512;

std::uint8_t* Scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kMaxCipherRead]);
  return scratch.get();
}

std::string OpenSslError() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

}  // namespace

TlsTransport::TlsTransport(SOCKET sock, std::shared_ptr<TlsContext> context, std::string serverIp)
    : sock_(sock), context_(std::move(context)) {
  MutexLock lock(sslMutex_);
  ssl_ = SSL_new(context_->get());
  input_ = BIO_new(BIO_s_mem());
  output_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || input_ == nullptr || output_ == nullptr) {
    Fail("cannot make a TLS session: " + OpenSslError());
    return;
  }
  BIO_set_mem_eof_return(input_, -1);  // an empty input means "more to come", not the end
  SSL_set_bio(ssl_, input_, output_);
  if (context_->side() == TlsSide::kServer) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    if (!serverIp.empty() &&
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverIp.c_str()) != 1) {
      Fail("not an IP address to check the server by: " + serverIp);
    }
  }
}

TlsTransport::~TlsTransport() {
  MutexLock lock(sslMutex_);
  if (ssl_ != nullptr) {
    SSL_free(ssl_);  // frees both buffers with it
  } else {
    BIO_free(input_);
    BIO_free(output_);
  }
}

void TlsTransport::Fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  failed_ = true;
}

std::string TlsTransport::Failure() const {
  MutexLock lock(sslMutex_);
  return failure_;
}

CertificateIdentity TlsTransport::PeerIdentity() const {
  MutexLock lock(sslMutex_);
  if (ssl_ == nullptr || !established_) return {};
  return IdentityOf(SSL_get0_peer_certificate(ssl_));
}

void TlsTransport::TakeOutput() {
  char* data = nullptr;
  const long size = BIO_get_mem_data(output_, &data);
  if (size <= 0) return;
  outgoing_.append(data, static_cast<std::size_t>(size));
  BIO_reset(output_);
}

int TlsTransport::ReceiveCipher(std::size_t maxBytes) {
  // A record begun is completed by this receive when it can be, however large.
  char* held = nullptr;
  const long heldSize = BIO_get_mem_data(input_, &held);
  if (heldSize >= 5) {
    const auto* header = reinterpret_cast<const unsigned char*>(held);
    const long missing = 5 + ((static_cast<long>(header[3]) << 8) | header[4]) - heldSize;
    if (missing > 0) maxBytes = std::max(maxBytes, static_cast<std::size_t>(missing));
  }
  std::uint8_t* scratch = Scratch();
  const int received = net::Receive(
      sock_, scratch, static_cast<int>(std::min<std::size_t>(maxBytes, kMaxCipherRead)));
  if (received > 0) {
    BIO_write(input_, scratch, received);
    return received;
  }
  if (received == 0) {
    peerClosed_ = true;
    return 0;
  }
  if (net::LastError() != WSAEWOULDBLOCK) Fail("the socket failed");
  return -1;
}

TlsTransport::Handshake TlsTransport::StepHandshake() {
  if (failed_) return Handshake::kFailed;
  if (established_) return Handshake::kDone;
  const int result = SSL_do_handshake(ssl_);
  TakeOutput();
  if (result == 1) {
    established_ = true;
    return Handshake::kDone;
  }
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    if (!peerClosed_) return Handshake::kPending;
    Fail("the peer closed the link during the TLS handshake");
    return Handshake::kFailed;
  }
  const long verified = SSL_get_verify_result(ssl_);
  std::string why = OpenSslError();
  if (verified != X509_V_OK) {
    why = std::string("the peer's certificate is refused: ") +
          X509_verify_cert_error_string(verified);
  } else if (why.empty()) {
    why = peerClosed_ ? "the peer closed the link during the TLS handshake"
                      : "the TLS handshake failed";
  }
  Fail(why);
  return Handshake::kFailed;
}

bool TlsTransport::HandshakeWithin(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Handshake state;
    {
      MutexLock lock(sslMutex_);
      if (ssl_ == nullptr) return false;
      state = StepHandshake();
    }
    {
      MutexLock sending(sendMutex_);
      if (!FlushWithin(std::max(1, MillisecondsLeft(deadline)))) return false;
    }
    if (state != Handshake::kPending) return state == Handshake::kDone;
    const int ready = net::WaitReady(sock_, false, MillisecondsLeft(deadline));
    MutexLock lock(sslMutex_);
    if (ready != 1) {
      Fail(ready == 0 ? "the TLS handshake did not finish in time" : "the socket failed");
      return false;
    }
    if (ReceiveCipher(kHandshakeRead) < 0 && failed_) return false;
  }
}

std::size_t TlsTransport::ReadPlain(std::uint8_t* buffer, std::size_t maxBytes) {
  std::size_t got = 0;
  while (got < maxBytes && !failed_) {
    const int n = SSL_read(ssl_, buffer + got, static_cast<int>(maxBytes - got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_ZERO_RETURN) {
      // Its close_notify: nothing follows, though the socket may stay open (and hold bytes that
      // are never read), so no close event need come. The stream has ended for the reader.
      peerClosed_ = true;
      Fail("the peer ended the TLS stream");
    } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      Fail("the TLS stream is broken: " + OpenSslError());
    }
    break;
  }
  TakeOutput();  // an answer TLS owes its peer (a key update)
  return got;
}

Received TlsTransport::Receive(std::uint8_t* buffer, std::size_t maxBytes) {
  Received result;
  {
    MutexLock lock(sslMutex_);
    if (ssl_ == nullptr) return {ReadOutcome::kFailed, 0};
    if (failed_) return {peerClosed_ ? ReadOutcome::kPeerClosed : ReadOutcome::kFailed, 0};
    bool received = false;
    if (!established_) {
      received = true;
      ReceiveCipher(kHandshakeRead);
      StepHandshake();
    }
    std::size_t count = 0;
    if (established_ && !failed_) {
      count = ReadPlain(buffer, maxBytes);
      if (count < maxBytes && !received && !peerClosed_ && !failed_) {
        received = true;
        if (ReceiveCipher(CipherBytesFor(maxBytes - count)) > 0) {
          count += ReadPlain(buffer + count, maxBytes - count);
        }
      }
    }
    // Served from what was held: the socket's read event comes again only after a receive.
    if (!received) net::EnableReadEvent(sock_);
    if (count > 0) {
      result = {ReadOutcome::kRead, count};
    } else if (failed_) {
      result = {peerClosed_ ? ReadOutcome::kPeerClosed : ReadOutcome::kFailed, 0};
    } else if (peerClosed_ && SSL_pending(ssl_) == 0) {
      result = {ReadOutcome::kPeerClosed, 0};
    }
  }
  FlushIfIdle();
  return result;
}

bool TlsTransport::HasBufferedInput() const {
  MutexLock lock(sslMutex_);
  if (ssl_ == nullptr || !established_ || failed_) return false;
  if (SSL_pending(ssl_) > 0) return true;
  // A whole record received and not yet decrypted.
  char* data = nullptr;
  const long size = BIO_get_mem_data(input_, &data);
  if (size < 5) return false;
  const auto* header = reinterpret_cast<const unsigned char*>(data);
  const long length = (static_cast<long>(header[3]) << 8) | header[4];
  return size >= 5 + length;
}

void TlsTransport::FlushIfIdle() {
  {
    MutexLock lock(sslMutex_);
    if (outgoing_.empty()) return;
  }
  if (!sendMutex_.try_lock()) return;  // the sender busy now sends it after its own
  FlushWithin(0);
  sendMutex_.unlock();
}

bool TlsTransport::FlushWithin(int timeoutMs) {
  for (;;) {
    std::string chunk;
    {
      MutexLock lock(sslMutex_);
      chunk.swap(outgoing_);
    }
    if (chunk.empty()) return true;
    const int size = static_cast<int>(chunk.size());
    if (timeoutMs == 0) {
      const int sent = net::Send(sock_, chunk.data(), size);
      if (sent == size) continue;
      // What did not go waits at the front, before anything made later.
      MutexLock lock(sslMutex_);
      outgoing_.insert(0, chunk, static_cast<std::size_t>(std::max(sent, 0)));
      if (sent == SOCKET_ERROR && net::LastError() != WSAEWOULDBLOCK) Fail("the socket failed");
      return false;
    }
    if (net::SendAll(sock_, chunk.data(), size, timeoutMs) != size) {
      MutexLock lock(sslMutex_);
      Fail("the TLS stream could not be sent in time");
      return false;
    }
  }
}

bool TlsTransport::SendRecord(const MessageImage& image, int timeoutMs) {
  {
    MutexLock lock(sslMutex_);
    if (failed_) return false;
    const int written = SSL_write(ssl_, image.data(), static_cast<int>(image.size()));
    TakeOutput();
    if (written != static_cast<int>(image.size())) {
      Fail("the TLS record could not be made: " + OpenSslError());
      return false;
    }
  }
  // Made: from here it goes whole, or the stream is broken.
  return FlushWithin(std::max(1, timeoutMs));
}

SendResult TlsTransport::Send(const MessageImage& image) {
  MutexLock sending(sendMutex_);
  if (!established_ || failed_ || closed_) return SendResult::kFailed;
  // What TLS owes its peer goes first; a buffer that takes none of it takes no record now.
  if (!FlushWithin(0)) return failed_ ? SendResult::kBrokenStream : SendResult::kFailed;
  if (net::WaitReady(sock_, true, 0) != 1) return SendResult::kFailed;
  return SendRecord(image, kCompleteImageMs) ? SendResult::kDelivered : SendResult::kBrokenStream;
}

bool TlsTransport::SendWithin(const MessageImage& image, int timeoutMs) {
  MutexLock sending(sendMutex_);
  if (!established_ || failed_ || closed_) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!FlushWithin(std::max(1, timeoutMs))) return false;
  if (net::WaitReady(sock_, true, MillisecondsLeft(deadline)) != 1) return false;
  return SendRecord(image, MillisecondsLeft(deadline));
}

void TlsTransport::Close(bool shutdownFirst) {
  if (closed_.exchange(true)) return;
  {
    MutexLock lock(sslMutex_);
    if (ssl_ != nullptr && established_ && !failed_) {
      SSL_shutdown(ssl_);  // its close_notify, sent if the buffer takes it now
      TakeOutput();
    }
  }
  FlushIfIdle();
  if (shutdownFirst) net::Shutdown(sock_, SD_BOTH);
  net::Close(sock_);
}
