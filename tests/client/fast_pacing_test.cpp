// The client role with the fast pacing profile: both links come up and go without the half
// second between them, and the server's records reach the owner in order without the worker's
// pauses. The bounds are what the described pauses alone would take, not speed goals.
#include <gtest/gtest.h>

#include <qvelsocketctrl/settings.h>
#include "tests/client/client_rig.h"

namespace {

using clienttest::ClientRig;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ClientFastPacing : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ClientFastPacing, LinksComeAndGoWithoutTheHalfSecondAndRecordsReachTheOwnerInOrder) {
  ClientRig rig(90, "Station", true, true, GetParam());
  ASSERT_EQ(settings::WritePacingSettings(*settings::PacingProfileNamed("fast")), ERROR_SUCCESS);
  auto start = Clock::now();
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_TRUE(rig.AcceptMain());
  ASSERT_TRUE(rig.AcceptBack());

  constexpr int kRecords = 100;  // the described worker: 50 s
  for (int n = 0; n < kRecords; ++n) {
    tagQVELCTaskCmdInfo record = clienttest::FullRecord(5);
    record.guidTask.Data1 = static_cast<std::uint32_t>(n);
    ASSERT_TRUE((n % 2 == 0 ? rig.mainPeer : rig.backPeer).SendRecord(record));
  }
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_CLIENT_COMMAND, kRecords, 20s));
  // Each link's records keep their order; the two links' records meet in the one queue.
  std::vector<std::uint32_t> perLink[2], expected[2];
  for (const tagQVELCTaskCmdInfo& record : clienttest::OwnerRecords(rig))
    perLink[record.guidTask.Data1 % 2].push_back(record.guidTask.Data1);
  for (int n = 0; n < kRecords; ++n)
    expected[n % 2].push_back(static_cast<std::uint32_t>(n));
  EXPECT_EQ(perLink[0], expected[0]);
  EXPECT_EQ(perLink[1], expected[1]);

  start = Clock::now();
  rig.Hub().ReleaseLocalSocket(0);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(rig.Hub().GetLinkStatus(), LINKSTATUS_NONE);
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientFastPacing,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

}  // namespace
