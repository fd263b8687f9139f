// The plain transport: the socket's bytes are the stream.
#include "links/transport.h"

Received SocketTransport::Receive(std::uint8_t* buffer, std::size_t maxBytes) {
  const int received = net::Receive(sock_, buffer, static_cast<int>(maxBytes));
  if (received == 0) return {ReadOutcome::kPeerClosed, 0};
  if (received < 0) {
    return {net::LastError() == WSAEWOULDBLOCK ? ReadOutcome::kNothing : ReadOutcome::kFailed, 0};
  }
  return {ReadOutcome::kRead, static_cast<std::size_t>(received)};
}

SendResult SocketTransport::Send(const MessageImage& image) {
  return SendImage(sock_, image);
}

bool SocketTransport::SendWithin(const MessageImage& image, int timeoutMs) {
  const int size = static_cast<int>(image.size());
  return net::SendAll(sock_, image.data(), size, timeoutMs) == size;
}

void SocketTransport::Close(bool shutdownFirst) {
  if (shutdownFirst) net::Shutdown(sock_, SD_BOTH);
  net::Close(sock_);
}
