// Transport: how a connection's byte stream crosses its socket. The plain transport is the socket
// itself; a secured one (TLS) wraps the same socket. The record bytes above a transport are the
// plain protocol's either way, so reassembly, back-pressure and every send rule sit above it.
//
// Threads: Receive on the hub window's thread only; Send and SendWithin from any thread (a
// transport serialises its senders, so that images never interleave; the connection does so for
// the plain socket); Close once, by the connection's close path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "links/send_image.h"
#include "platform/socket.h"

// What a read of a connection found.
enum class ReadOutcome {
  kRead,        // bytes were taken (whole records handed on, a partial one kept)
  kNothing,     // nothing waiting, or no room left: nothing was taken
  kPeerClosed,  // the peer closed its side: what was begun can never be completed
  kFailed,      // the socket failed: what was begun can never be completed
};

// What one receive gave: kRead with the count placed in the buffer, or what ended it.
struct Received {
  ReadOutcome outcome = ReadOutcome::kNothing;
  std::size_t bytes = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  virtual SOCKET sock() const = 0;

  // One receive of at most maxBytes (not 0) of the stream into buffer. Re-enables the socket's
  // read event as net::Receive does.
  virtual Received Receive(std::uint8_t* buffer, std::size_t maxBytes) = 0;
  // Stream bytes already taken off the socket and held inside the transport (a decrypted record
  // beyond what a bounded receive took): the reader must come back for them without waiting for
  // a socket event.
  virtual bool HasBufferedInput() const { return false; }
  // Whether the stream carries records yet (a secured one once its handshake is done). A link
  // that is not ready is not linked yet as far as its peer can tell: a send to every link passes
  // it by instead of failing it.
  virtual bool Ready() const { return true; }

  // The whole image or nothing (links/send_image.h): at once when there is room, a begun image
  // completed within kCompleteImageMs.
  virtual SendResult Send(const MessageImage& image) = 0;
  // The whole image within timeoutMs, waiting for room: true when all of it went out.
  virtual bool SendWithin(const MessageImage& image, int timeoutMs) = 0;

  // Ends the stream: the transport's own goodbye where it has one, a shutdown of both directions
  // when asked, then the socket's close.
  virtual void Close(bool shutdownFirst) = 0;
};

// The plain protocol: the socket's bytes are the stream. A connection without a transport of its
// own uses these on its socket (an idle link carries no transport object).
struct PlainSocket {
  static Received Receive(SOCKET sock, std::uint8_t* buffer, std::size_t maxBytes);
  static SendResult Send(SOCKET sock, const MessageImage& image) { return SendImage(sock, image); }
  static bool SendWithin(SOCKET sock, const MessageImage& image, int timeoutMs);
  static void Close(SOCKET sock, bool shutdownFirst);
};
