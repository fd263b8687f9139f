// Station messages other than registrations reach the owner window unchanged and in order; the
// hub itself does nothing with them.
#include <gtest/gtest.h>

#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using servertest::FullRecord;
using servertest::ServerRig;
using namespace std::chrono_literals;

class ServerDispatch : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ServerDispatch, EveryCodeButRegistrationReachesTheOwnerUnchangedAndInOrder) {
  ServerRig rig(30, GetParam());
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station);
  std::vector<tagQVELCTaskCmdInfo> sent;
  for (int code : {0, 2, 3, 20, 21, 39}) {
    sent.push_back(FullRecord(code, GuidOf("0badcafe-0000-1111-2222-333344445555")));
  }
  for (const auto& record : sent)
    ASSERT_TRUE(station->SendRecord(record));

  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, sent.size()));
  EXPECT_EQ(rig.OwnerRecords(), sent);
  for (const auto& n : rig.Owner().SeenOf(WM_QVEL_SERVER_COMMAND))
    EXPECT_EQ(n.lParam, 0);
  // Nothing went back to the station, and no registration took place.
  EXPECT_FALSE(station->Readable(0ms));
  EXPECT_TRUE(rig.infoLines.empty());
  EXPECT_EQ(rig.Peer().Links().CopyAt(0)->guidDevice, GUID{});
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerDispatch,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
