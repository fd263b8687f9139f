// TlsTransport: a connection's byte stream inside TLS, over the same platform socket as the plain
// transport. OpenSSL works on memory buffers; every byte crosses the socket through net::Receive
// and net::Send, so the socket's read-event rule (the next read event only after a receive) holds
// as it does for the plain transport. A receive takes one bounded read of the socket; records it
// decrypted beyond what the reader asked for stay inside, and HasBufferedInput says so, so that
// the reader comes back for them. Each image is one TLS record, written whole or not begun: a
// send looks for room in the socket's buffer before it makes the record, since a record made
// cannot be taken back (a later one would not decrypt).
//
// A registered socket's handshake runs in its receives, as the peer's bytes come.
//
// Threads: Receive and HasBufferedInput on the reading thread (the hub window's); Send and
// SendWithin from any thread (one at a time, in order); Close once, by the close path. The TLS
// state is guarded by its own lock, held only for memory work.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "links/transport.h"
#include "tls/certificate_identity.h"
#include "tls/tls_context.h"

class TlsTransport final : public Transport {
 public:
  enum class Handshake { kDone, kPending, kFailed };

  // serverIp: a client's check of its server (the certificate must name this IP address); empty
  // on a server, which checks the client's certificate against the CA only.
  TlsTransport(SOCKET sock, std::shared_ptr<TlsContext> context, std::string serverIp = {});
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // The whole handshake on a socket that is not registered yet (a client's fresh link), within
  // timeoutMs. True once established.
  bool HandshakeWithin(int timeoutMs);
  bool Established() const { return established_.load(); }
  bool Ready() const override { return Established(); }
  // Why the handshake or the stream failed, or that the peer ended it ("" while neither).
  std::string Failure() const EXCLUDES(sslMutex_);
  // Whom the peer's certificate names (after the handshake).
  CertificateIdentity PeerIdentity() const EXCLUDES(sslMutex_);

  SOCKET sock() const override { return sock_; }
  Received Receive(std::uint8_t* buffer, std::size_t maxBytes) override EXCLUDES(sslMutex_);
  bool HasBufferedInput() const override EXCLUDES(sslMutex_);
  SendResult Send(const MessageImage& image) override EXCLUDES(sendMutex_, sslMutex_);
  bool SendWithin(const MessageImage& image, int timeoutMs) override
      EXCLUDES(sendMutex_, sslMutex_);
  void Close(bool shutdownFirst) override EXCLUDES(sendMutex_, sslMutex_);

 private:
  // One step of the handshake with the bytes received so far. REQUIRES the SSL lock.
  Handshake StepHandshake() REQUIRES(sslMutex_);
  // Plain bytes already decrypted or decryptable, up to maxBytes.
  std::size_t ReadPlain(std::uint8_t* buffer, std::size_t maxBytes) REQUIRES(sslMutex_);
  // One receive of at most maxBytes of the socket into the TLS input: its count, 0 at the end
  // of the stream, -1 when nothing was waiting or it failed (failed_ then set).
  int ReceiveCipher(std::size_t maxBytes) REQUIRES(sslMutex_);
  // What TLS wrote, appended to the bytes to send.
  void TakeOutput() REQUIRES(sslMutex_);
  // Sends what waits to be sent, without waiting (the reader's answers): when no sender is busy.
  void FlushIfIdle() EXCLUDES(sendMutex_, sslMutex_);
  // Sends what waits: within timeoutMs (0: what goes now). True when all of it went.
  bool FlushWithin(int timeoutMs) REQUIRES(sendMutex_) EXCLUDES(sslMutex_);
  // Records why it failed.
  void Fail(const std::string& why) REQUIRES(sslMutex_);
  // Encrypts the image and sends it whole within timeoutMs once it is made. REQUIRES sendMutex_.
  bool SendRecord(const MessageImage& image, int timeoutMs) REQUIRES(sendMutex_)
      EXCLUDES(sslMutex_);

  const SOCKET sock_;
  const std::shared_ptr<TlsContext> context_;

  mutable Mutex sendMutex_;  // one sender at a time: records leave in the order they were made
  mutable Mutex sslMutex_;
  SSL* ssl_ GUARDED_BY(sslMutex_) = nullptr;
  BIO* input_ GUARDED_BY(sslMutex_) = nullptr;   // received, not yet decrypted
  BIO* output_ GUARDED_BY(sslMutex_) = nullptr;  // written by TLS, not yet taken
  std::string outgoing_ GUARDED_BY(sslMutex_);   // to be sent, in order
  std::string failure_ GUARDED_BY(sslMutex_);
  bool peerClosed_ GUARDED_BY(sslMutex_) = false;
  std::atomic<bool> established_{false};
  std::atomic<bool> failed_{false};  // the handshake failed, or the stream is broken
  std::atomic<bool> closed_{false};
};
