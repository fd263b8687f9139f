// A record split at its last byte: the server hands it on once, whole, only when that byte has
// come; and a record that arrives with the first byte of the next is handed on at once, the next
// one once it is complete. Seen from the owner window only; over TLS each send is a TLS record of
// its own, so the split holds there too.
#include <gtest/gtest.h>

#include <vector>

#include <qvelsocketctrl/codec.h>
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using servertest::FullRecord;
using servertest::ServerRig;
using namespace std::chrono_literals;

void PumpFor(std::chrono::milliseconds time) {
  qvtest::PumpUntil([] { return false; }, time);
}

// The worker's pause after a record is 400 ms: a second copy of one would show within this.
constexpr auto kLongerThanTheWorkersPause = 700ms;

class ServerRecordSplit : public testing::TestWithParam<qvtest::Wire> {
 protected:
  void SetUp() override {
    ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
    auto linked = rig.Connect(1);
    ASSERT_TRUE(linked);
    station = std::move(*linked);
  }

  ServerRig rig{13, GetParam()};
  qvtest::RawPeer station;
  const tagQVELCTaskCmdInfo first = FullRecord(7, GuidOf("a1b2c3d4-0000-0000-0000-000000001059"));
  const tagQVELCTaskCmdInfo second = FullRecord(8, GuidOf("a1b2c3d4-0000-0000-0000-000000001060"));
};

TEST_P(ServerRecordSplit, TheLastByteAloneCompletesTheRecordOnce) {
  const auto image = EncodeMessage(first);
  ASSERT_TRUE(station.SendBytes(image.data(), kMessageSize - 1));
  PumpFor(kLongerThanTheWorkersPause);
  EXPECT_TRUE(rig.OwnerRecords().empty()) << "handed on without its last byte";

  ASSERT_TRUE(station.SendBytes(image.data() + kMessageSize - 1, 1));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 1));
  PumpFor(kLongerThanTheWorkersPause);
  EXPECT_EQ(rig.OwnerRecords(), std::vector<tagQVELCTaskCmdInfo>{first});
}

TEST_P(ServerRecordSplit, ARecordWithTheFirstByteOfTheNextIsHandedOnAloneAndTheNextWhenWhole) {
  const auto one = EncodeMessage(first);
  const auto two = EncodeMessage(second);
  std::vector<std::uint8_t> bytes(one.begin(), one.end());
  bytes.push_back(two[0]);
  ASSERT_TRUE(station.SendBytes(bytes.data(), bytes.size()));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 1));
  PumpFor(kLongerThanTheWorkersPause);
  EXPECT_EQ(rig.OwnerRecords(), std::vector<tagQVELCTaskCmdInfo>{first});

  ASSERT_TRUE(station.SendBytes(two.data() + 1, kMessageSize - 1));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 2));
  PumpFor(kLongerThanTheWorkersPause);
  EXPECT_EQ(rig.OwnerRecords(), (std::vector<tagQVELCTaskCmdInfo>{first, second}));
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerRecordSplit,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
