// The server information dialog: its two lists, the line limit, refresh lines, the buttons.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/hub_test_support.h"
#include "uilib/translate.h"

namespace {

using qvtest::HubUnderTest;
using qvtest::TempHome;

constexpr int kLinkInfoList = 25100;
constexpr int kDeviceList = 25102;

tagSocketLinkInfo Link(const char* ip, SOCKET sock) {
  tagSocketLinkInfo link;
  link.sock = sock;
  link.addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &link.addr.sin_addr);
  return link;
}

std::vector<std::string> Lines(CServerInfoDlg& dialog, int id) {
  return dialog.GetState().FindControl(id)->lines;
}

// A window that records break-link requests as the hub window would receive them.
class BreakRecorder : public CWnd {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_QVEL_BREAK_SOCKET_LINK) {
      requests.push_back(reinterpret_cast<const tagSocketLinkInfo*>(wParam)->sock);
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  std::vector<SOCKET> requests;
};

struct DialogFixture : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(parent.CreateEx());
    ASSERT_TRUE(dialog.Create(&parent));
  }
  BreakRecorder parent;
  CServerInfoDlg dialog;
  LinkTable links;
};

TEST_F(DialogFixture, InitialisationSetsTheTextsAndEmptiesTheLists) {
  const auto state = dialog.GetState();
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(state.caption, QVTranslate("IDS_SERVERMESSAGE_DLGTITLE", 0, 1));
  EXPECT_EQ(state.FindControl(25015)->text, QVTranslate("IDS_BREAKLINK_BUTTON", 0, 1));
  EXPECT_TRUE(Lines(dialog, kLinkInfoList).empty());
}

TEST_F(DialogFixture, TheConnectionListKeepsTheNewest1000Lines) {
  for (int i = 0; i < 999; ++i)
    dialog.AddLinkInfo("line " + std::to_string(i));
  EXPECT_EQ(Lines(dialog, kLinkInfoList).size(), 999u);
  dialog.AddLinkInfo("line 999");
  EXPECT_EQ(Lines(dialog, kLinkInfoList).size(), 1000u);
  dialog.AddLinkInfo("line 1000");
  const auto lines = Lines(dialog, kLinkInfoList);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 1000");
}

TEST_F(DialogFixture, RefreshShowsAddressAndSocketOfEveryLinkAndClearLeavesIt) {
  links.Append(Link("10.0.0.7", 1234));
  links.Append(Link("192.168.1.20", 77));
  dialog.AddLinkInfo("something happened");
  dialog.RebuildAndRefresh(links);
  EXPECT_EQ(Lines(dialog, kDeviceList),
            (std::vector<std::string>{"10.0.0.7(Socket:1234)", "192.168.1.20(Socket:77)"}));
  ASSERT_TRUE(dialog.ClickButton(25105));
  EXPECT_TRUE(Lines(dialog, kLinkInfoList).empty());
  EXPECT_EQ(Lines(dialog, kDeviceList).size(), 2u);
}

TEST_F(DialogFixture, CallsFromAnotherThreadReachTheOwner) {
  links.Append(Link("10.0.0.9", 9));
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i)
      dialog.AddLinkInfo("from the worker");
    dialog.RebuildAndRefresh(links);
    done = true;
  });
  ASSERT_TRUE(qvtest::PumpUntil([&] { return done.load(); }, std::chrono::seconds(10)));
  worker.join();
  EXPECT_EQ(Lines(dialog, kLinkInfoList).size(), 20u);
  EXPECT_EQ(Lines(dialog, kDeviceList), std::vector<std::string>{"10.0.0.9(Socket:9)"});
}

TEST_F(DialogFixture, BreakLinkSendsTheSelectedLinkAndNothingWithoutASelection) {
  links.Append(Link("10.0.0.1", 101));
  links.Append(Link("10.0.0.2", 102));
  dialog.RebuildAndRefresh(links);
  ASSERT_TRUE(dialog.ClickButton(25015));
  EXPECT_TRUE(parent.requests.empty());

  ns_QVCommCtrl::CQVListBox list;
  ASSERT_TRUE(list.Attach(&dialog, kDeviceList));
  list.SetCurSel(1);
  ASSERT_TRUE(dialog.ClickButton(25015));
  EXPECT_EQ(parent.requests, std::vector<SOCKET>{102});
}

TEST(ShowServerInfoDlg, OnlyTheServerRoleShowsTheDialogOnTop) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  t.hub->InitLocalSocket(2, 0);
  t.hub->ShowServerInfoDlg();
  EXPECT_FALSE(t.hub->ServerInfoDlg().IsWindowVisible());
  t.hub->InitLocalSocket(1, 0);  // server role; no address stored, so nothing listens
  t.hub->ShowServerInfoDlg();
  EXPECT_TRUE(t.hub->ServerInfoDlg().IsWindowVisible());
  EXPECT_TRUE(t.hub->ServerInfoDlg().IsTopMost());
}

}  // namespace
