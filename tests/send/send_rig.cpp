// The hub under test for the send operations.
#include "tests/send/send_rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string_view>

#include <fmt/format.h>

#include <qvelsocketctrl/uilib/translate.h>
#include "tests/support/test_net.h"

namespace sendtest {

namespace {

// The dotted text becomes a socket address in network byte order, the form in which the kernel and
// the comparisons in HubSocketOf and SameAddress hold it.
sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The size is set before the socket connects or listens, because the window a connection offers is
// settled in its handshake. The kernel raises the tiny request to its own minimum. The caller owns
// the descriptor, and -1 means that nothing was left open.
int SmallWindowSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int size = kSmallReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool ConnectSmallWindow(qvtest::RawPeer* peer, const std::string& localIp,
                        const std::string& serverIp, int port) {
  const int fd = SmallWindowSocket();
  if (fd < 0) return false;
  *peer = qvtest::RawPeer(fd);
  // Port 0 lets the kernel pick a free port, so repeated connects from one address do not collide.
  // The peer already owns fd here, so a failure below is undone through peer->Close() and not by
  // closing fd a second time.
  const sockaddr_in local = Address(localIp, 0);
  const sockaddr_in server = Address(serverIp, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    peer->Close();
    return false;
  }
  return true;
}

SmallWindowServer::SmallWindowServer(const std::string& ip, int port) {
  // Accepted sockets take the listening socket's receive buffer.
  fd_ = SmallWindowSocket();
  if (fd_ < 0) return;
  const int one = 1;
  // Lets a test listen again on an address where connections of an earlier run still linger in
  // TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Address(ip, port);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
    // The text is built before close(), which may change errno.
    error_ = ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd_);
    fd_ = -1;
  }
}

SmallWindowServer::~SmallWindowServer() {
  if (fd_ >= 0) close(fd_);
}

// Waits at most timeout for a connection in the backlog. A time-out, a poll error and a server
// that does not listen all give nullopt. The close-on-exec flag is asked for again because an
// accepted socket does not inherit it on Linux.
std::optional<qvtest::RawPeer> SmallWindowServer::Accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return qvtest::RawPeer(fd);
}

// The addresses are stored and the message-box sink is installed before the hub is built, so a box
// raised during construction is already recorded and answered with IDOK. The callbacks hold this,
// which holds good because a rig can be neither copied nor moved.
SendRig::SendRig(int n) : n_(n) {
  qvtest::StoreLocalIP(Ip(1));
  qvtest::StoreClientSet(n_, Ip(1), Ip(2), Ip(3), "Station");
  previousSink_ = ns_QVCommCtrl::SetMessageBoxSink([this](const auto& request) {
    messageBoxes.push_back(request);
    return IDOK;
  });
  hub_ = std::make_unique<qvtest::HubUnderTest>(home_);
  EXPECT_TRUE(hub_->created);
  CServerInfoDlg& dialog = Hub().ServerInfoDlg();
  dialog.onLinkInfoAdded = [this](const std::string& line) { infoLines.push_back(line); };
  dialog.onDeviceListRefreshed = [this](const std::vector<std::string>& lines) {
    deviceLists.push_back(lines);
  };
}

SendRig::~SendRig() {
  // The hub goes first, while the sink and the recording vectors its callbacks write to still
  // exist. Only then does the earlier sink come back.
  hub_.reset();
  ns_QVCommCtrl::SetMessageBoxSink(std::move(previousSink_));
}

// The block number keeps tests apart: host 3 of rig 28 and host 3 of rig 29 are different
// addresses. Use this result wherever an address is compared, since qvtest::Ip decides the final
// text.
std::string SendRig::Ip(int host) const {
  return qvtest::Ip(fmt::format("127.50.{}.{}", n_, host));
}

bool SendRig::StartServer() {
  // Role 1 is the server. When it does not come up, the boxes recorded so far are added to the
  // test's failures, as they carry the hub's own reason.
  if (Hub().InitLocalSocket(1, 0) == LINKSTATUS_ALL) return true;
  for (const auto& box : messageBoxes)
    ADD_FAILURE() << "the server did not start: " << box.caption << ": " << box.text;
  return false;
}

// Finds the hub's link by the peer's local address, which is the remote address the hub stored for
// it. INVALID_SOCKET also covers a link that is not in the table yet, so Connect can call this
// repeatedly.
SOCKET SendRig::HubSocketOf(const qvtest::RawPeer& peer) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return INVALID_SOCKET;
  }
  for (const tagSocketLinkInfo& link : Peer().Links().Snapshot()) {
    if (link.addr.sin_port == local.sin_port && link.addr.sin_addr.s_addr == local.sin_addr.s_addr)
      return link.sock;
  }
  return INVALID_SOCKET;
}

std::optional<Station> SendRig::Connect(int host) {
  Station station;
  station.ip = Ip(host);
  if (!ConnectSmallWindow(&station.peer, station.ip, Ip(1))) return std::nullopt;
  // The kernel completes a connect before the hub has accepted it, so the link appears only while
  // messages are pumped. The condition stores the socket as it tests it, and station.sock is
  // therefore set once the wait succeeds.
  if (!qvtest::PumpUntil(
          [&] { return (station.sock = HubSocketOf(station.peer)) != INVALID_SOCKET; }, 5s)) {
    return std::nullopt;
  }
  return station;
}

bool SendRig::Register(Station& station, const GUID& identity) {
  // Counted before the record goes out, so that an earlier refresh is not mistaken for the one
  // this registration causes.
  const std::size_t refreshes = deviceLists.size();
  if (!station.peer.SendRecord(qvtest::MakeRecord(1, identity))) return false;
  // Looks without waiting (time-out 0), because the waiting has to happen in PumpUntil: a blocking
  // read here would stop the pumping that lets the hub answer. The read with its own time-out
  // follows once the first bytes are there.
  const auto readable = [&] {
    pollfd p{station.peer.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  if (!qvtest::PumpUntil(readable, 5s)) return false;
  const std::optional<tagQVELCTaskCmdInfo> answer = station.peer.ReceiveRecord(2s);
  if (!answer || answer->nCmd != 2) return false;
  // The registration ends with its dialog line and the refresh of the device list.
  return qvtest::PumpUntil([&] { return deviceLists.size() > refreshes; }, 5s);
}

std::optional<Station> SendRig::AddStation(int host, const GUID& identity) {
  std::optional<Station> station = Connect(host);
  if (!station || !Register(*station, identity)) return std::nullopt;
  return station;
}

// Reading the init message leaves the stream at a message boundary, so the next byte a test sees
// comes from the send it examines. The peer is handed over even when that message does not come
// and the result is false.
bool SendRig::AcceptOn(SmallWindowServer& server, qvtest::RawPeer* peer) {
  std::optional<qvtest::RawPeer> accepted = server.Accept(5s);
  if (!accepted) return false;
  *peer = std::move(*accepted);
  return peer->ReceiveRecord(5s).has_value();  // the station's init message
}

// The raw servers listen before InitLocalSocket, which makes its connects before it returns. A
// server that was not asked for stays empty, and the connect to its address finds no listener. The
// status is returned without judgement, since some tests expect LINKSTATUS_NONE.
QVELC_SOCKET_LINKSTATUS SendRig::StartClient(bool mainListens, bool backListens) {
  if (mainListens) mainServer_.emplace(Ip(1));
  if (backListens) backServer_.emplace(Ip(2));
  for (const auto* server : {&mainServer_, &backServer_}) {
    if (*server && !(*server)->ok()) {
      ADD_FAILURE() << "a raw server could not listen: " << (*server)->error();
    }
  }
  const QVELC_SOCKET_LINKSTATUS status = Hub().InitLocalSocket(0, n_);
  // The connects are done when InitLocalSocket returns: the connections wait in the backlogs.
  if (Peer().SocketReady() && !(mainServer_ && AcceptOn(*mainServer_, &mainPeer))) {
    ADD_FAILURE() << "the main link was not accepted";
  }
  // A link reported as up without a raw server behind it is a failure too, not only one that could
  // not be accepted.
  if (Peer().BackSocketReady() && !(backServer_ && AcceptOn(*backServer_, &backPeer))) {
    ADD_FAILURE() << "the backup link was not accepted";
  }
  return status;
}

namespace {

// True also for a closed or broken connection, which poll reports as ready: the caller learns
// which by reading. A negative time-out would wait without end, so the callers that compute one
// from Left check it first.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The cast drops fractions: with 0.7 ms to go it gives 0, which the read loops take as expired.
// Past the deadline the result is negative.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor of this process whose connection is the other end of fd's.
int OtherEndOf(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
  // The calls overwrite size with the length they wrote, so it is set again before each one.
  size = sizeof remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    // Only sockets are asked for their addresses (the link's name says what the descriptor is,
    // without touching descriptors that other threads own).
    if (entry->d_name[0] == '.') continue;
    const int candidate = std::atoi(entry->d_name);
    // readlink writes no terminating zero. The cleared array and the length reduced by one provide
    // it.
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (candidate == fd || readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
        std::string_view(target).substr(0, 7) != "socket:") {
      continue;
    }
    sockaddr_in theirLocal{}, theirRemote{};
    size = sizeof theirLocal;
    if (getsockname(candidate, reinterpret_cast<sockaddr*>(&theirLocal), &size) != 0) continue;
    size = sizeof theirRemote;
    // Fails for listening and unconnected sockets, which are passed over this way.
    if (getpeername(candidate, reinterpret_cast<sockaddr*>(&theirRemote), &size) != 0) continue;
    // The two ends see the same connection mirrored: what is local to one is remote to the other.
    if (SameAddress(theirLocal, remote) && SameAddress(theirRemote, local)) {
      found = candidate;
      break;
    }
  }
  closedir(dir);
  return found;
}

long CurrentSystemCall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // A failed conversion of "running" stores 0, which is a real system call number on some
  // platforms (read on x86-64). The explicit -1 below keeps it from being taken for one.
  long number = -1;
  if (!(in >> number)) return -1;  // "running", or not readable
  return number;
}

// One wait can appear under two numbers, depending on the platform and the C library. The older
// calls do not exist on every architecture, hence the conditional parts. The -1 of an unknown
// state matches none of them.
bool IsWaitingIn(long call, HubWait wait) {
  switch (wait) {
    case HubWait::kRetryPause:
#ifdef SYS_nanosleep
      if (call == SYS_nanosleep) return true;
#endif
      return call == SYS_clock_nanosleep;
    case HubWait::kRoomForRest:
#ifdef SYS_poll
      if (call == SYS_poll) return true;
#endif
      return call == SYS_ppoll;
  }
  return false;
}

}  // namespace

// Collects one message from as many reads as it takes, since the small window brings it in pieces:
// after 500 bytes, the next read asks for the remaining 560. The deadline covers the whole
// message, not each piece. Bytes read before a failure are gone.
std::optional<Image> ReceiveImage(qvtest::RawPeer& peer, std::chrono::milliseconds timeout) {
  Image image{};
  std::size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (have < image.size()) {
    const auto left = Left(deadline);
    if (left.count() <= 0 || !WaitReadable(peer.fd(), left)) return std::nullopt;
    // Asking only for what is missing leaves a following message in the socket, so two calls in a
    // row read two messages.
    const ssize_t n = recv(peer.fd(), image.data() + have, image.size() - have, 0);
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return image;
}

// The end of the stream counts as an arrival, which EndsHere and ReadToEnd build on. A true result
// has used up the whole time, so a second peer can then be checked with 0 ms.
bool NothingArrives(qvtest::RawPeer& peer, std::chrono::milliseconds within) {
  return !WaitReadable(peer.fd(), within);
}

bool Skip(qvtest::RawPeer& peer, std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<char> buffer(64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count > 0) {
    const auto left = Left(deadline);
    if (left.count() <= 0 || !WaitReadable(peer.fd(), left)) return false;
    // Never takes more than the count, so the message behind the filler stays whole. For 70000
    // bytes, the first read asks for 65536 and later ones for what is left. A count of 0 succeeds
    // without reading.
    const ssize_t n = recv(peer.fd(), buffer.data(), std::min(count, buffer.size()), 0);
    if (n <= 0) return false;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t FillHubSendBuffer(const qvtest::RawPeer& peer) {
  const int hubFd = OtherEndOf(peer.fd());
  if (hubFd < 0) return 0;
  // A buffer of fixed size: the kernel's autotuning would otherwise make room again a little
  // after the fill (it grows the buffer up to several megabytes).
  const int half = 8 * 1024;  // the kernel doubles it
  if (setsockopt(hubFd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half) != 0) return 0;
  const std::vector<char> chunk(64 * 1024, 'Z');
  std::size_t total = 0;
  // Smaller and smaller pieces, down to single bytes, so that no room is left at the end of the
  // buffer's last block; and room that acknowledgements free a little later is filled too: the
  // buffer counts as full only when it has taken nothing for a while.
  std::size_t piece = chunk.size();
  int quietTries = 0;
  while (quietTries < 5) {
    // MSG_DONTWAIT keeps this thread from blocking whatever mode the hub gave its socket, and
    // MSG_NOSIGNAL turns a broken connection into an error instead of a signal.
    const ssize_t n = send(hubFd, chunk.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      quietTries = 0;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (piece > 1) {
        // From 65536 bytes it takes 16 halvings to reach single bytes. After that, five refusals
        // in a row, 20 ms apart, end the loop, and any accepted byte starts the count again.
        piece /= 2;
      } else {
        ++quietTries;
        std::this_thread::sleep_for(20ms);
      }
    } else {
      return 0;
    }
  }
  return total;
}

// Any word will do, a number or "running": the question is only whether the file can be read on
// this system. Tests that depend on WaitUntilThreadWaits ask this first.
bool CanWatchSystemCalls() {
  std::ifstream in("/proc/self/task/" + std::to_string(CurrentThreadId()) + "/syscall");
  std::string first;
  return static_cast<bool>(in >> first);
}

std::size_t PrepareShortSend(const qvtest::RawPeer& peer) {
  const int hubFd = OtherEndOf(peer.fd());
  if (hubFd < 0) return 0;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(hubFd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      info.tcpi_snd_mss >= kMessageSize) {
    return 0;  // a block would hold the whole message
  }
  // The buffer is filled first and enlarged afterwards, because the new limit is computed from
  // what is queued once nothing more fits.
  const std::size_t filler = FillHubSendBuffer(peer);
  if (filler == 0) return 0;
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  size = sizeof memory;
  if (getsockopt(hubFd, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0) return 0;
  // The kernel doubles the value given: the buffer ends 64 bytes above what is queued, room for
  // one new block but not for two.
  const int half = static_cast<int>((memory[SK_MEMINFO_WMEM_QUEUED] + 64 + 1) / 2);
  if (setsockopt(hubFd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half) != 0) return 0;
  return filler;
}

// The kernel's id, which names the thread's directory under /proc/self/task. A pthread handle
// would not serve there.
pid_t CurrentThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Looks about once a millisecond, so the wait sought has to last clearly longer than that. It has
// to be called from a thread other than the watched one, and started just before the send, because
// any sleep or poll of that thread counts.
bool WaitUntilThreadWaits(pid_t tid, HubWait wait, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsWaitingIn(CurrentSystemCall(tid), wait)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

DrainWhenHubWaits::DrainWhenHubWaits(qvtest::RawPeer& peer, std::size_t filler, HubWait wait) {
  // Taken here because inside the lambda it would be the new thread's own id. The object must
  // therefore be constructed on the thread that makes the send.
  const pid_t watched = CurrentThreadId();
  // The thread uses the peer by reference: the peer has to outlive it, and nobody else may read
  // from it until Finish. The two results need no lock, since they are read only after the join.
  thread_ = std::thread([this, &peer, filler, watched, wait] {
    waitSeen_ = WaitUntilThreadWaits(watched, wait);
    // Drained even when no wait was seen, so that the hub's sends are not left hanging.
    drained_ = Skip(peer, filler);
  });
}

// Joins when a test leaves early without Finish. Destroying a thread that is still joinable would
// end the process.
DrainWhenHubWaits::~DrainWhenHubWaits() {
  if (thread_.joinable()) thread_.join();
}

bool DrainWhenHubWaits::Finish() {
  if (thread_.joinable()) thread_.join();
  return waitSeen_ && drained_;
}

std::vector<TraceLine> TraceLines(const qvtest::TempHome& home, const std::string& file) {
  const std::string bytes = home.ReadLog(file);
  const std::string text = qvtest::TempHome::LogText(bytes);
  std::string units;  // the lines are ASCII: each character and a zero byte
  for (char c : text) {
    units += c;
    units += '\0';
  }
  EXPECT_EQ(bytes, units) << file << " holds more than the UTF-16LE units of its lines";
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::vector<TraceLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << file << ": a line without CR LF";
    // The line keeps its CR LF. One without it is reported and then runs to the end of the text,
    // so the loop still finishes. An empty log gives no lines.
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, stamp)) << file << ": no time stamp in " << line;
    // The stamp is 19 characters: 10 for the date, a space and 8 for the time.
    lines.push_back({line.substr(0, 19), line.size() > 19 ? line.substr(19) : ""});
    start = end;
  }
  return lines;
}

// Has whole seconds only, so tests take one stamp before a send and one after it and accept
// equality at both ends.
std::string StampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The name is the empty string for a station that connected without registering.
std::string SendErrorLine(const std::string& name, const std::string& ip, SOCKET sock) {
  return QVFormat("IDS_UPLOADTASKSET_SERVERSOCKSENDCMDERROR", {name, ip, static_cast<int>(sock)});
}

std::string DeviceListLine(const std::string& ip, SOCKET sock) {
  return fmt::format("{}(Socket:{})", ip, static_cast<int>(sock));
}

}  // namespace sendtest
