// Test support shared by the hub's test binaries.
#include "tests/support/hub_test_support.h"

#include <openssl/err.h>
#include <sys/time.h>

#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/platform/text.h>

namespace qvtest {

namespace fs = std::filesystem;

// Sets up a hub for a test and plays both of its neighbours: the owner window it notifies and the
// TCP peer at the far end of a link. A TempHome has to exist first, because HubUnderTest takes the
// path of its device database from it. Notifications arriving at the owner window are copied into
// a list under a mutex, and a test usually reads them back while PumpUntil keeps the message loop
// turning. The raw sockets bypass the hub's own networking and exchange encoded records directly,
// so a test can also send partial data, close or reset.
TempHome::TempHome() {
  char pattern[] = "/tmp/qvhub-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so the pattern must be a writable array and not a
  // string literal.
  const char* dir = mkdtemp(pattern);
  path_ = dir ? dir : "/tmp/qvhub-test-fallback";
  // The environment variable is inherited by processes the test starts; the override on the next
  // line is set in this process.
  setenv("QVEL_HOME", path_.c_str(), 1);
  qv::SetQvelHomeOverride(path_);
  fs::create_directories(path_ + "/logs");
}

TempHome::~TempHome() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem_error, which would end
  // the program if it left a destructor.
  fs::remove_all(path_, ignored);
}

std::string TempHome::ReadLog(const std::string& name) const {
  std::ifstream in(LogDir() + name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string TempHome::ReadLogText(const std::string& name) const {
  return LogText(ReadLog(name));
}

// Joins bytes in pairs, low byte first, into UTF-16 units: 41 00 becomes 0x0041, "A". An odd byte
// at the end is dropped.
std::string TempHome::LogText(const std::string& bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Without the unsigned casts a byte such as 0xE9 could be sign-extended and set all the high
    // bits of the unit.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return qv::Utf16ToUtf8(units);
}

namespace {

HKEY CreateKey(const std::string& path) {
  HKEY key = nullptr;
  qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

}  // namespace

void StoreLocalIP(const std::string& ip) {
  HKEY key = CreateKey("SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\SKParam");
  qv::RegSetTextValue(key, "localip", ip);
  qv::RegCloseKey(key);
}

void StoreClientSet(int set, const std::string& serverIp, const std::string& backServerIp,
                    const std::string& clientIp, const std::string& name, int preTime, int vtrCom) {
  // The set number is part of the key name, so set 2 is stored under CLParam2 and leaves the other
  // sets alone.
  HKEY key = CreateKey("SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam" + std::to_string(set));
  qv::RegSetTextValue(key, "serverip", serverIp);
  qv::RegSetTextValue(key, "backserverip", backServerIp);
  qv::RegSetTextValue(key, "clientip", clientIp);
  qv::RegSetTextValue(key, "clientname", name);
  qv::RegSetDwordValue(key, "clientpretime", static_cast<DWORD>(preTime));
  qv::RegSetDwordValue(key, "clientvtrcom", static_cast<DWORD>(vtrCom));
  qv::RegCloseKey(key);
}

DBsSetNode SqliteNode(const std::string& file) {
  DBsSetNode node;
  node.nDBType = kDbTypeSqlite;
  node.strDatabase = file;
  return node;
}

void AddDevice(const DBsSetNode& node, const GUID& guid, const std::string& name) {
  CQVELCDBControl db;
  db.OpenQVELManageDB(node);
  db.AddDevice(guid, name);
  db.CloseQVELManageDB();
}

// Tells three cases apart: true or false for a listed device, nullopt for one that is not in the
// list.
std::optional<bool> DeviceEnabled(const DBsSetNode& node, const GUID& guid) {
  CQVELCDBControl db;
  db.OpenQVELManageDB(node);
  std::vector<SQVELCDeviceInfo> devices;
  db.ListDevices(&devices);
  db.CloseQVELManageDB();
  for (const auto& device : devices) {
    if (device.guidDevice == guid) return device.nIfEnable != 0;
  }
  return std::nullopt;
}

// The condition is tested before the clock, so it is checked once even with a zero timeout and
// once more after the last pump. It runs on the calling thread, between pumps.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    qv::PumpMessages(10);
  }
  return true;
}

OwnerWindow::OwnerWindow() {
  CreateEx();
}

LRESULT OwnerWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE || msg == WM_DESTROY) return 0;
  Notification n{msg, wParam, lParam, std::nullopt, {}, {}};
  if ((msg == WM_QVEL_CLIENT_COMMAND || msg == WM_QVEL_SERVER_COMMAND) && wParam != 0) {
    // Copies the record out of the pointer in wParam, so the stored notification does not depend
    // on the sender's memory afterwards.
    n.record = *reinterpret_cast<const tagQVELCTaskCmdInfo*>(wParam);
  }
  if (msg == WM_QVEL_DEAD_STATIONS) {
    if (wParam) n.guids = *reinterpret_cast<const CStringArray*>(wParam);
    if (lParam) n.names = *reinterpret_cast<const CStringArray*>(lParam);
  }
  // Runs before the lock is taken, so the callback can call Seen() without blocking on this
  // thread's own lock; the current notification is not in that list yet.
  if (on_notification) on_notification(n);
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(n));
  return 0;
}

std::vector<OwnerWindow::Notification> OwnerWindow::Seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<OwnerWindow::Notification> OwnerWindow::SeenOf(UINT msg) {
  std::lock_guard lock(mutex_);
  std::vector<Notification> of;
  for (const auto& n : seen_) {
    if (n.msg == msg) of.push_back(n);
  }
  return of;
}

HubUnderTest::HubUnderTest(const TempHome& home)
    : node(SqliteNode(home.path() + "/devices.db")), hub(std::make_unique<CQVELSocketCtrlWnd>()) {
  hub->SetDBSetParam(node, DBsSetNode{});
  created = hub->Create(&owner);
}

HubUnderTest::~HubUnderTest() {
  // Destroys the hub while the owner window it was created with still exists, whatever the order
  // of the members.
  hub.reset();
}

RawPeer::~RawPeer() {
  Close();
}

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    ssl_ = other.ssl_;
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  return *this;
}

namespace {

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns 1 on a hang-up or error, so a true result can mean that the next recv
  // reports the end of the connection.
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

bool RawPeer::Connect(const std::string& localIp, const std::string& serverIp, int port) {
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in local = Address(localIp, 0);
  sockaddr_in server = Address(serverIp, port);
  // Binding first fixes the source address the server sees; port 0 lets the system choose the
  // port.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    Close();
    return false;
  }
  return true;
}

bool RawPeer::SendRecord(const tagQVELCTaskCmdInfo& record) {
  const auto image = EncodeMessage(record);
  return SendBytes(image.data(), image.size());
}

bool RawPeer::StartTls(SSL_CTX* context, bool asServer, std::chrono::milliseconds timeout,
                       std::string* error) {
  if (fd_ < 0) return false;
  // OpenSSL writes with write(): a peer that has gone must fail the write, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  ssl_ = SSL_new(context);
  SSL_set_fd(ssl_, fd_);
  // Every receive of the handshake is bounded by the time-out.
  timeval bound{static_cast<time_t>(timeout.count() / 1000),
                static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const int result = asServer ? SSL_accept(ssl_) : SSL_connect(ssl_);
  timeval none{5, 0};  // later reads wait for readability first; a record begun completes soon
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (result == 1) return true;
  if (error != nullptr) {
    char text[256] = "the TLS handshake failed";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    *error = text;
  }
  ERR_clear_error();
  SSL_free(ssl_);
  ssl_ = nullptr;
  return false;
}

bool RawPeer::Readable(std::chrono::milliseconds timeout) {
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  return WaitReadable(fd_, timeout);
}

ssize_t RawPeer::ReceiveSome(void* buffer, std::size_t size) {
  if (ssl_ == nullptr) return recv(fd_, buffer, size, 0);
  const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
  if (n <= 0) ERR_clear_error();
  return n;
}

bool RawPeer::SendBytes(const void* data, std::size_t size) {
  if (ssl_ != nullptr) {
    if (size == 0) return true;
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n <= 0) ERR_clear_error();
    return n == static_cast<int>(size);
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<tagQVELCTaskCmdInfo> RawPeer::ReceiveRecord(std::chrono::milliseconds timeout) {
  std::uint8_t image[kMessageSize];
  if (!ReceiveBytes(image, kMessageSize, timeout)) return std::nullopt;
  return DecodeMessage(image);
}

bool RawPeer::ReceiveBytes(void* data, std::size_t size, std::chrono::milliseconds timeout) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (have < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(left)) return false;
    ssize_t n = ReceiveSome(bytes + have, size - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawPeer::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(left)) return false;
    ssize_t n = ReceiveSome(buffer, sizeof buffer);
    if (n <= 0) return true;
  }
}

void RawPeer::Close() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // its close_notify, as a station's orderly close sends
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void RawPeer::SendCloseNotify() {
  if (ssl_ == nullptr) return;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void RawPeer::CloseWrite() {
  if (fd_ < 0) return;
  SendCloseNotify();
  shutdown(fd_, SHUT_WR);
}

void RawPeer::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  if (ssl_ != nullptr) {
    SSL_free(ssl_);  // no goodbye: a reset
    ssl_ = nullptr;
  }
  Close();
}

RawServer::RawServer(const std::string& ip, int port, int backlog) {
  // Non-blocking: of two threads woken by one connection, the one that loses keeps waiting
  // within its time-out instead of hanging in accept.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Address(ip, port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, backlog) != 0)
    Close();
}

RawServer::~RawServer() {
  Close();
}

std::optional<RawPeer> RawServer::Accept(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || !WaitReadable(fd_, std::max(left, std::chrono::milliseconds(0))))
      return std::nullopt;
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return RawPeer(fd);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
  }
}

void RawServer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

tagQVELCTaskCmdInfo MakeRecord(int nCmd, const GUID& device, const GUID& task) {
  tagQVELCTaskCmdInfo record;
  record.nCmd = nCmd;
  record.guidDevice = device;
  record.guidTask = task;
  return record;
}

// Text that does not parse gives the all-zero GUID, not an error.
GUID GuidOf(const char* text) {
  return qv::GuidFromText(text).value_or(GUID{});
}

}  // namespace qvtest
