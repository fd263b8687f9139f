// The plain protocol: the socket's bytes are the stream.
#include "links/transport.h"

Received PlainSocket::Receive(SOCKET sock, std::uint8_t* buffer, std::size_t maxBytes) {
  const int received = net::Receive(sock, buffer, static_cast<int>(maxBytes));
  if (received == 0) return {ReadOutcome::kPeerClosed, 0};
  if (received < 0) {
    return {net::LastError() == WSAEWOULDBLOCK ? ReadOutcome::kNothing : ReadOutcome::kFailed, 0};
  }
  return {ReadOutcome::kRead, static_cast<std::size_t>(received)};
}

bool PlainSocket::SendWithin(SOCKET sock, const MessageImage& image, int timeoutMs) {
  const int size = static_cast<int>(image.size());
  return net::SendAll(sock, image.data(), size, timeoutMs) == size;
}

void PlainSocket::Close(SOCKET sock, bool shutdownFirst) {
  if (shutdownFirst) net::Shutdown(sock, SD_BOTH);
  net::Close(sock);
}
