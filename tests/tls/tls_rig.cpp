// The TLS rig.
#include "tests/tls/tls_rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <qvelsocketctrl/platform/window.h>

namespace tlstest {

CertificateFolder::CertificateFolder() {
  char pattern[] = "/tmp/qv-tls-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made != nullptr ? made : "/tmp/qv-tls-fallback";
}

CertificateFolder::~CertificateFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TlsFiles CertificateFolder::Write(const std::string& name, const certs::KeyPair& pair,
                                  const certs::KeyPair& ca) {
  TlsFiles files{path_ + "/" + name + ".pem", path_ + "/" + name + ".key",
                 path_ + "/" + name + "-ca.pem"};
  std::string error;
  EXPECT_TRUE(certs::WriteFile(files.certificate, pair.certificatePem, false, true, &error))
      << error;
  EXPECT_TRUE(certs::WriteFile(files.privateKey, pair.keyPem, true, true, &error)) << error;
  EXPECT_TRUE(certs::WriteFile(files.ca, ca.certificatePem, false, true, &error)) << error;
  return files;
}

Network::Network() {
  std::string error;
  auto made = certs::MakeCa("test network CA", certs::ValidForDays(30), &error);
  EXPECT_TRUE(made) << error;
  if (made) ca = *made;
}

certs::KeyPair Network::Issue(const certs::Holder& holder, certs::Validity validity) {
  std::string error;
  auto issued = certs::Issue(ca, holder, validity, &error);
  EXPECT_TRUE(issued) << error;
  return issued.value_or(certs::KeyPair{});
}

SOCKET ListenOn(const std::string& ip, int port) {
  net::WsaData data;
  net::Startup(MAKEWORD(2, 2), &data);
  const SOCKET listener = net::OpenTcp();
  sockaddr_in address{};
  net::ParseAddress(ip + ":" + std::to_string(port), &address);
  if (net::Bind(listener, address) != 0 || net::Listen(listener, 16) != 0) {
    net::Close(listener);
    return INVALID_SOCKET;
  }
  return listener;
}

int ConnectRaw(const std::string& ip, int port, const std::string& clientIp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, clientIp.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &remote.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct EventSink::Window : CWnd {};

EventSink::EventSink() : window_(std::make_unique<Window>()) {
  window_->CreateEx();
}

EventSink::~EventSink() {
  window_->DestroyWindow();
}

bool EventSink::Register(SOCKET sock) {
  return net::SelectEvents(sock, window_->GetSafeHwnd(), WM_USER + 1, FD_READ | FD_CLOSE) == 0;
}

std::optional<SocketPair> Connect(const std::string& serverIp, const std::string& clientIp) {
  const SOCKET listener = ListenOn(serverIp, 5001);
  if (listener == INVALID_SOCKET) return std::nullopt;
  sockaddr_in address{};
  net::ParseAddress(serverIp + ":5001", &address);
  SocketPair pair;
  pair.client = net::OpenTcp();
  sockaddr_in local{};
  net::ParseAddress(clientIp, &local);
  if (net::Bind(pair.client, local) != 0 || net::Connect(pair.client, address, 3000) != 0) {
    net::Close(pair.client);
    net::Close(listener);
    return std::nullopt;
  }
  sockaddr_in peer{};
  pair.server = net::Accept(listener, &peer);
  net::Close(listener);
  if (pair.server == INVALID_SOCKET) {
    net::Close(pair.client);
    return std::nullopt;
  }
  return pair;
}

Link Handshake(const std::shared_ptr<TlsContext>& serverContext,
               const std::shared_ptr<TlsContext>& clientContext, const std::string& serverIp,
               const std::string& clientIp, const std::string& checkedIp) {
  Link link;
  const auto sockets = Connect(serverIp, clientIp);
  EXPECT_TRUE(sockets);
  if (!sockets) return link;
  link.server = std::make_unique<TlsTransport>(sockets->server, serverContext);
  link.client = std::make_unique<TlsTransport>(sockets->client, clientContext,
                                               checkedIp.empty() ? serverIp : checkedIp);
  std::thread server([&] { link.serverDone = link.server->HandshakeWithin(5000); });
  link.clientDone = link.client->HandshakeWithin(5000);
  // A client that gave up leaves the server waiting for bytes that never come.
  if (!link.clientDone) link.client->Close(true);
  server.join();
  return link;
}

MessageImage PatternImage(int seed) {
  MessageImage image;
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>((i * 31 + static_cast<std::size_t>(seed) * 7) & 0xff);
  return image;
}

}  // namespace tlstest
