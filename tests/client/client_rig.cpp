// A client-role hub under test with its two raw servers.
#include "tests/client/client_rig.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/text_field.h>
#include "tests/support/test_net.h"

namespace clienttest {

ClientRig::ClientRig(int testNumber, std::string stationName, bool mainListens, bool backListens,
                     qvtest::Wire wire)
    : number_(testNumber), name_(std::move(stationName)), wire_(wire) {
  if (mainListens) mainServer.emplace(MainIp(), Port());
  if (backListens) backServer.emplace(BackIp(), Port());
  if (wire_ == qvtest::Wire::kTls) {
    tls_ = std::make_unique<qvtest::TestTls>(home_, std::vector<std::string>{MainIp(), BackIp()});
    tls_->StoreClient(number_, name_);
  }
  if (mainServer) {
    EXPECT_TRUE(mainServer->ok()) << MainIp();
  }
  if (backServer) {
    EXPECT_TRUE(backServer->ok()) << BackIp();
  }
  hub_ = std::make_unique<qvtest::HubUnderTest>(home_);
  EXPECT_TRUE(hub_->created);
  StoreSet(MainIp(), BackIp(), StationIp());
}

ClientRig::~ClientRig() {
  // Ends the hub in the destructor body, while the servers, peers and home_ all still exist,
  // whatever order the members are declared in.
  hub_.reset();
}

std::string ClientRig::MainIp() const {
  return qvtest::Ip("127.30." + std::to_string(number_) + ".1");
}
std::string ClientRig::BackIp() const {
  return qvtest::Ip("127.30." + std::to_string(number_) + ".2");
}
std::string ClientRig::StationIp() const {
  return qvtest::Ip("127.30." + std::to_string(number_) + ".3");
}

void ClientRig::StoreSet(const std::string& serverIp, const std::string& backServerIp,
                         const std::string& clientIp) {
  qvtest::StoreClientSet(number_, serverIp, backServerIp, clientIp, name_, 5, 2);
}

QVELC_SOCKET_LINKSTATUS ClientRig::Start() {
  if (wire_ != qvtest::Wire::kTls) return Hub().InitLocalSocket(0, number_);
  // The role start makes each link's handshake before it returns: the servers' ends answer from
  // a thread of their own meanwhile.
  std::atomic<bool> started{false};
  std::thread servers([&] {
    for (auto [server, pending] :
         {std::pair{&mainServer, &pendingMain_}, std::pair{&backServer, &pendingBack_}}) {
      if (!server->has_value()) continue;
      std::optional<qvtest::RawPeer> accepted;
      while (!accepted && !started)
        accepted = (*server)->Accept(50ms);
      if (accepted && accepted->StartTls(tls_->ServerContext(), true, 5s)) {
        *pending = std::move(accepted);
      }
    }
  });
  const QVELC_SOCKET_LINKSTATUS status = Hub().InitLocalSocket(0, number_);
  started = true;
  servers.join();
  return status;
}

int ClientRig::InitClientSocket() {
  if (wire_ != qvtest::Wire::kTls || !mainServer) return Hub().InitClientSocket();
  std::atomic<bool> returned{false};
  std::thread server([&] {
    std::optional<qvtest::RawPeer> accepted;
    while (!accepted && !returned)
      accepted = mainServer->Accept(50ms);
    if (accepted && accepted->StartTls(tls_->ServerContext(), true, 5s)) {
      pendingMain_ = std::move(accepted);
    }
  });
  const int linked = Hub().InitClientSocket();
  returned = true;
  server.join();
  return linked;
}

bool ClientRig::Accept(qvtest::RawServer& server, qvtest::RawPeer* peer, tagQVELCTaskCmdInfo* init,
                       std::chrono::milliseconds timeout) {
  // The window thread keeps handling events meanwhile (a re-link is ordered by a message).
  std::optional<qvtest::RawPeer> accepted;
  std::optional<qvtest::RawPeer>& pending =
      mainServer && &server == &*mainServer ? pendingMain_ : pendingBack_;
  if (pending) {
    accepted = std::move(pending);
    pending.reset();
  } else if (!qvtest::PumpUntil(
                 [&] {
                   accepted = server.Accept(0ms);
                   return accepted.has_value();
                 },
                 timeout)) {
    return false;
  } else if (!AnswerHandshake(*accepted, std::max(timeout, 5000ms))) {
    return false;
  }
  *peer = std::move(*accepted);
  std::optional<tagQVELCTaskCmdInfo> first = peer->ReceiveRecord(std::max(timeout, 5000ms));
  if (!first) return false;
  if (init != nullptr) *init = *first;
  return true;
}

bool ClientRig::AnswerHandshake(qvtest::RawPeer& peer, std::chrono::milliseconds timeout) {
  return wire_ != qvtest::Wire::kTls || peer.StartTls(tls_->ServerContext(), true, timeout);
}

bool ClientRig::AcceptMain(tagQVELCTaskCmdInfo* init, std::chrono::milliseconds timeout) {
  // Without a main server this is false at once, with no waiting.
  return mainServer && Accept(*mainServer, &mainPeer, init, timeout);
}

bool ClientRig::AcceptBack(tagQVELCTaskCmdInfo* init, std::chrono::milliseconds timeout) {
  return backServer && Accept(*backServer, &backPeer, init, timeout);
}

bool ClientRig::StartBoth(tagQVELCTaskCmdInfo* mainInit, tagQVELCTaskCmdInfo* backInit) {
  if (Start() != LINKSTATUS_ALL) return false;
  return AcceptMain(mainInit) && AcceptBack(backInit);
}

bool ClientRig::WaitForOwner(UINT msg, std::size_t count, std::chrono::milliseconds timeout) {
  // The count is compared with everything SeenOf returns, including messages seen before this
  // call: to await one more after two, pass 3.
  return qvtest::PumpUntil([&] { return Owner().SeenOf(msg).size() >= count; }, timeout);
}

tagQVELCTaskCmdInfo FullRecord(int nCmd, const char* device, const char* task) {
  tagQVELCTaskCmdInfo record =
      qvtest::MakeRecord(nCmd, qvtest::GuidOf(device), qvtest::GuidOf(task));
  record.nReserved = 77;
  record.guidReserved = qvtest::GuidOf("00000000-0000-0000-0000-0000000000aa");
  record.matrixPara.nMatrixValue1 = 4;
  record.matrixPara.portInfo.nValue2 = -9;
  SetText(record.matrixPara.portInfo.szText3, "port three");
  SetText(record.matrixPara.pointList.szText, "list");
  record.satRecvPara.recvInfo.nValue = 12345;
  SetText(record.satRecvPara.recvInfo.szText2, "receiver");
  record.satRecvPara.extraInfo.nValue = -1;
  record.guidReservedList[5] = qvtest::GuidOf("00000000-0000-0000-0000-0000000000ff");
  return record;
}

std::string ReceiveLine(ClientRig& rig, const tagQVELCTaskCmdInfo& record, int polls) {
  // The socket number is read from the rig at the time of the call, so build the line while the
  // connection it describes is still the current one.
  return fmt::format(
      " Accept message to client is {},cmd is {},task is {},socket is {},nCount is {}\r\n",
      GuidToString(record.guidDevice), record.nCmd, GuidToString(record.guidTask),
      static_cast<int>(rig.Peer().ClientSocket()), polls);
}

std::string ClientLine(const tagQVELCTaskCmdInfo& record) {
  return fmt::format(" post message to client is {},cmd is {},Task is {}\r\n",
                     GuidToString(record.guidDevice), record.nCmd, GuidToString(record.guidTask));
}

std::vector<tagQVELCTaskCmdInfo> OwnerRecords(ClientRig& rig) {
  std::vector<tagQVELCTaskCmdInfo> records;
  for (const auto& n : rig.Owner().SeenOf(WM_QVEL_CLIENT_COMMAND)) {
    // Messages without a record are skipped, so positions here may differ from those in SeenOf.
    if (n.record) records.push_back(*n.record);
  }
  return records;
}

std::vector<std::string> TraceLinesWithoutStamps(const qvtest::TempHome& home,
                                                 const std::string& file) {
  const std::string bytes = home.ReadLog(file);
  // The size check below relies on two bytes per character: 10 characters of text need exactly 20
  // bytes, and a leading mark would break that.
  const std::string text = qvtest::TempHome::LogText(bytes);
  // Every character of these lines is ASCII: two bytes each, and no byte-order mark.
  EXPECT_EQ(bytes.size(), 2 * text.size()) << file;
  if (bytes.size() >= 2) {
    EXPECT_FALSE(static_cast<unsigned char>(bytes[0]) == 0xff &&
                 static_cast<unsigned char>(bytes[1]) == 0xfe)
        << file;
  }
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    // The line break stays part of its line, as in the expected lines above. For "a\r\nb" the
    // first end is 3 and the second is 4, the text size, so an unterminated last line is kept too.
    end = end == std::string::npos ? text.size() : end + 2;
    std::string line = text.substr(start, end - start);
    std::smatch found;
    if (std::regex_search(line, found, stamp)) {
      // The pattern is anchored at the start, so the match length is the length of the prefix to
      // cut: 19 characters, leaving the space that follows the stamp.
      line = line.substr(found.length());
    } else {
      // A line without a stamp fails the test but is still returned whole, so later comparisons
      // keep their positions.
      ADD_FAILURE() << file << ": a line without its time stamp: " << line;
    }
    lines.push_back(line);
    start = end;
  }
  return lines;
}

}  // namespace clienttest
