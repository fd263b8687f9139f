// The operator's link break: the selected station's link is closed and forgotten as after a close,
// and the hub hears no close event of its own.
#include <gtest/gtest.h>

#include <qvelsocketctrl/uilib/listbox.h>
#include "tests/server/server_rig.h"

namespace {

using qvtest::GuidOf;
using servertest::ServerRig;
using namespace std::chrono_literals;

constexpr int kDeviceList = 25102;
constexpr int kBreakLinkButton = 25015;

// Selects the row of the dialog's device list and presses the break-link button.
bool PressBreakLink(ServerRig& rig, int row) {
  ns_QVCommCtrl::CQVListBox list;
  if (!list.Attach(&rig.Hub().ServerInfoDlg(), kDeviceList)) return false;
  if (list.SetCurSel(row) == LB_ERR) return false;
  return rig.Hub().ServerInfoDlg().ClickButton(kBreakLinkButton) != FALSE;
}

class LinkBreak : public testing::TestWithParam<std::tuple<bool, qvtest::Wire>> {};

TEST_P(LinkBreak, ClosesAndForgetsTheSelectedStation) {
  const bool registered = std::get<0>(GetParam());
  ServerRig rig(registered ? 50 : 51, std::get<1>(GetParam()));
  const GUID identity = GuidOf("8d8d8d8d-1234-4321-abcd-0123456789ab");
  qvtest::AddDevice(rig.Node(), identity, "Ingest 2");
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  SOCKET keptSock = INVALID_SOCKET, brokenSock = INVALID_SOCKET;
  auto kept = rig.Connect(1, &keptSock);
  auto broken = rig.Connect(2, &brokenSock);
  ASSERT_TRUE(kept && broken);
  if (registered) {
    ASSERT_TRUE(rig.Register(*broken, identity));
  } else {
    // A passing station's close refreshes the dialog's list with both links.
    auto passing = rig.Connect(3);
    ASSERT_TRUE(passing);
    passing->Close();
    ASSERT_TRUE(qvtest::PumpUntil([&] { return rig.infoLines.size() == 1; }, 5s));
  }
  ASSERT_EQ(rig.deviceLists.back().size(), 2u);
  const std::size_t lines = rig.infoLines.size();

  ASSERT_TRUE(PressBreakLink(rig, 1));

  ASSERT_EQ(rig.infoLines.size(), lines + 1);
  EXPECT_EQ(rig.infoLines.back(),
            ServerRig::LinkLine("IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT",
                                registered ? "Ingest 2" : "", rig.StationIp(2), brokenSock));
  const auto links = rig.Peer().Links().Snapshot();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].sock, keptSock);
  // The list is refreshed shortly after (refreshes are coalesced), with the link left.
  const std::vector<std::string> keptLine = {rig.StationIp(1) +
                                             "(Socket:" + std::to_string(keptSock) + ")"};
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.deviceLists.back() == keptLine; }, 2s));
  EXPECT_EQ(qvtest::DeviceEnabled(rig.Node(), identity), std::optional<bool>(false));
  EXPECT_TRUE(broken->WaitClosed(2s));
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(rig.infoLines.size(), lines + 1);  // no close event for the socket it closed

  // A stale selection breaks nothing and only refreshes the list.
  tagSocketLinkInfo stale;
  stale.sock = brokenSock;
  const std::size_t refreshes = rig.deviceLists.size();
  qv::SendMessage(rig.Hub().GetSafeHwnd(), WM_QVEL_BREAK_SOCKET_LINK,
                  reinterpret_cast<WPARAM>(&stale), 0);
  EXPECT_EQ(rig.Peer().Links().Count(), 1);
  EXPECT_TRUE(qvtest::PumpUntil([&] { return rig.deviceLists.size() == refreshes + 1; }, 2s));
  qvtest::PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(rig.deviceLists.size(), refreshes + 1);
  EXPECT_EQ(rig.deviceLists.back(), keptLine);
  EXPECT_EQ(rig.infoLines.size(), lines + 1);
}

INSTANTIATE_TEST_SUITE_P(Server, LinkBreak,
                         testing::Combine(testing::Values(true, false),
                                          testing::Values(qvtest::Wire::kPlain,
                                                          qvtest::Wire::kTls)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Registered"
                                                                      : "Unregistered") +
                                  qvtest::WireName(std::get<1>(info.param));
                         });

}  // namespace
