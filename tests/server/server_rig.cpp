// A server-role hub under test.
#include "tests/server/server_rig.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/text_field.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "tests/support/test_net.h"

namespace servertest {

ServerRig::ServerRig(int testNumber, std::optional<std::string> localIp) : number_(testNumber) {
  qvtest::StoreLocalIP(localIp.value_or(ServerIp()));
  MakeHub();
}

// The hub goes first, while the sink is still in place for boxes raised during its teardown. The
// sink captures this, so it must be replaced before the rig is gone.
ServerRig::~ServerRig() {
  hub_.reset();
  ns_QVCommCtrl::SetMessageBoxSink(std::move(previousSink_));
}

ServerRig::ServerRig(int testNumber, qvtest::Wire wire) : number_(testNumber), wire_(wire) {
  qvtest::StoreLocalIP(ServerIp());
  if (wire_ == qvtest::Wire::kTls) {
    tls_ = std::make_unique<qvtest::TestTls>(home_, std::vector<std::string>{ServerIp()});
    tls_->StoreServer();
  }
  MakeHub();
}

void ServerRig::MakeHub() {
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

std::string ServerRig::ServerIp() const {
  return qvtest::Ip("127.20." + std::to_string(number_) + ".1");
}

// Host 1 is the server, hence the shift by one: with test number 20, station 3 gets 127.20.20.4.
// Station 0 would collide with the server.
std::string ServerRig::StationIp(int station) const {
  return qvtest::Ip("127.20." + std::to_string(number_) + "." + std::to_string(station + 1));
}

// The peer's local address is the remote address in the hub's link. Both are in network byte
// order, so they compare without conversion.
SOCKET ServerRig::HubSocketOf(const qvtest::RawPeer& peer) {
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

std::optional<qvtest::RawPeer> ServerRig::Connect(int station, SOCKET* sock, SSL_CTX* context) {
  qvtest::RawPeer peer;
  if (!peer.Connect(StationIp(station), ServerIp(), Port())) return std::nullopt;
  if (wire_ == qvtest::Wire::kTls) {
    std::atomic<int> outcome{-1};
    std::string error;
    SSL_CTX* used = context != nullptr ? context : tls_->StationContext();
    std::thread handshake([&] { outcome = peer.StartTls(used, false, 5s, &error); });
    qvtest::PumpUntil([&] { return outcome.load() >= 0; }, 10s);
    handshake.join();
    EXPECT_EQ(outcome.load(), 1) << error;
    if (outcome.load() != 1) return std::nullopt;
  }
  SOCKET found = INVALID_SOCKET;
  if (!qvtest::PumpUntil([&] { return (found = HubSocketOf(peer)) != INVALID_SOCKET; }, 5s)) {
    return std::nullopt;
  }
  // The station's handshake is done on its side; the hub's side ends it on its next read.
  const auto linked = [&] {
    const auto hub = Peer().Links().Find(found);
    return hub && hub->connection->ready();
  };
  if (!qvtest::PumpUntil(linked, 5s)) return std::nullopt;
  if (sock != nullptr) *sock = found;
  return peer;
}

// The timeout covers the wait for the first byte; reading the record then has 2 s of its own, so
// the default can take about 7 s in all.
std::optional<tagQVELCTaskCmdInfo> ServerRig::Receive(qvtest::RawPeer& peer,
                                                      std::chrono::milliseconds timeout) {
  const auto readable = [&] {
    pollfd p{peer.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  if (!qvtest::PumpUntil(readable, timeout)) return std::nullopt;
  return peer.ReceiveRecord(2s);
}

std::optional<tagQVELCTaskCmdInfo> ServerRig::Register(qvtest::RawPeer& peer,
                                                       const GUID& identity) {
  // Counted before sending, so that a refresh which comes before the answer is read is not missed.
  const std::size_t refreshes = deviceLists.size();
  if (!peer.SendRecord(qvtest::MakeRecord(1, identity))) return std::nullopt;
  std::optional<tagQVELCTaskCmdInfo> answer = Receive(peer);
  // The registration ends with its dialog line, the database mark and the refresh.
  if (answer) qvtest::PumpUntil([&] { return deviceLists.size() > refreshes; }, 5s);
  return answer;
}

// The count is a total since the rig began, not of new notifications: after one record, waiting
// for the next takes 2. A total already reached returns at once.
bool ServerRig::WaitForOwner(UINT msg, std::size_t count, std::chrono::milliseconds timeout) {
  return qvtest::PumpUntil([&] { return Owner().SeenOf(msg).size() >= count; }, timeout);
}

bool ServerRig::WaitForLines(std::size_t count, std::chrono::milliseconds timeout) {
  return qvtest::PumpUntil([&] { return infoLines.size() >= count; }, timeout);
}

std::vector<tagQVELCTaskCmdInfo> ServerRig::OwnerRecords() {
  std::vector<tagQVELCTaskCmdInfo> records;
  for (const auto& n : Owner().SeenOf(WM_QVEL_SERVER_COMMAND)) {
    // Notifications without a record are skipped, so the result can be shorter than the count that
    // WaitForOwner saw.
    if (n.record) records.push_back(*n.record);
  }
  return records;
}

std::string ServerRig::LinkLine(const char* key, const std::string& name, const std::string& ip,
                                SOCKET sock) {
  return QVFormat(key, {name, ip, static_cast<int>(sock)});
}

RefusalLog::RefusalLog(CQVELSocketCtrlWnd& hub) {
  hub.SetRefusalListener([this](const HubRefusal& refusal) {
    std::lock_guard lock(mutex_);
    seen_.push_back(refusal);
  });
}

std::vector<HubRefusal> RefusalLog::Seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool RefusalLog::WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
  return qvtest::PumpUntil([&] { return Seen().size() >= count; }, timeout);
}

// The values differ from field to field, so that two swapped fields show as well.
tagQVELCTaskCmdInfo FullRecord(int nCmd, const GUID& device) {
  tagQVELCTaskCmdInfo r;
  r.nCmd = nCmd;
  r.nReserved = 77;
  r.guidDevice = device;
  r.guidReserved = qvtest::GuidOf("11111111-2222-3333-4444-555555555555");
  r.guidTask = qvtest::GuidOf("fedcba98-7654-3210-fedc-ba9876543210");
  r.nPheCmdType = 0;
  // A negative value shows a lost sign.
  r.matrixPara.nMatrixValue1 = -3;
  r.matrixPara.nMatrixValue2 = 9;
  SetText(r.matrixPara.portInfo.szText1, "port one");
  r.matrixPara.portInfo.guidId1 = qvtest::GuidOf("22222222-3333-4444-5555-666666666666");
  r.matrixPara.portInfo.nValue1 = 11;
  r.matrixPara.portInfo.nValue2 = 12;
  SetText(r.matrixPara.portInfo.szText2, "zwei");
  // A character outside ASCII shows text handled as one byte per character.
  SetText(r.matrixPara.portInfo.szText3, "三");
  r.matrixPara.portInfo.guidId2 = qvtest::GuidOf("33333333-4444-5555-6666-777777777777");
  SetText(r.matrixPara.pointList.szText, "points");
  r.matrixPara.pointList.nValue = 13;
  r.satRecvPara.nSatValue1 = 21;
  r.satRecvPara.nSatValue2 = 22;
  SetText(r.satRecvPara.recvInfo.szText1, "receiver");
  r.satRecvPara.recvInfo.guidId = qvtest::GuidOf("44444444-5555-6666-7777-888888888888");
  r.satRecvPara.recvInfo.nValue = 23;
  SetText(r.satRecvPara.recvInfo.szText2, "a longer text of the receiver");
  SetText(r.satRecvPara.extraInfo.szText, "extra");
  r.satRecvPara.extraInfo.nValue = 24;
  // Data1 runs from 0x1000 to 0x1005, so entries out of order are noticed.
  for (int i = 0; i < 6; ++i)
    r.guidReservedList[i].Data1 = static_cast<std::uint32_t>(0x1000 + i);
  return r;
}

std::vector<std::string> TraceLinesWithoutStamps(const qvtest::TempHome& home,
                                                 const std::string& file) {
  const std::string bytes = home.ReadLog(file);
  // The log is stored in two-byte units, so an odd size means a torn write.
  EXPECT_EQ(bytes.size() % 2, 0u);
  const std::string text = qvtest::TempHome::LogText(bytes);
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    // The line end stays part of the line, so expected texts must end in \r\n. A last line without
    // one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // A stamp such as 2001-02-03 04:05:06 has 19 characters. The check above does not stop the
    // test, and substr would throw on a shorter line, so that one is kept whole.
    lines.push_back(line.size() >= 19 ? line.substr(19) : line);
    start = end;
  }
  return lines;
}

}  // namespace servertest
