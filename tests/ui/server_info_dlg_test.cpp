// The server information dialog: its two lists, the line limit, refresh lines, the buttons.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <qvelsocketctrl/uilib/translate.h>
#include "tests/support/hub_test_support.h"

namespace {

using qvtest::HubUnderTest;
using qvtest::TempHome;

// Ids of the dialog's list controls, for looking them up in its state or attaching a list box to
// them.
constexpr int kLinkInfoList = 25100;
constexpr int kDeviceList = 25102;

// The address must be valid IPv4 text, since the result of the conversion is not checked. The port
// is left alone: the device list shows only address and socket.
tagSocketLinkInfo Link(const char* ip, SOCKET sock) {
  tagSocketLinkInfo link;
  link.sock = sock;
  link.addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &link.addr.sin_addr);
  return link;
}

// Returns a copy because the state is a temporary. The id must be one the dialog has, as the
// control found is used at once.
std::vector<std::string> Lines(CServerInfoDlg& dialog, int id) {
  return dialog.GetState().FindControl(id)->lines;
}

// A window that records break-link requests as the hub window would receive them.
class BreakRecorder : public CWnd {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    // wParam carries a pointer to the link. Only the socket number is taken, and during the call,
    // so nothing depends on how long the link lives.
    if (msg == WM_QVEL_BREAK_SOCKET_LINK) {
      requests.push_back(reinterpret_cast<const tagSocketLinkInfo*>(wParam)->sock);
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  std::vector<SOCKET> requests;
};

// The mutex guards links and rebuilds, which worker threads may change or cause to be read. The
// list refreshed has no lock, so its callback has to run on the thread that pumps.
struct DialogFixture : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(parent.CreateEx());
    ASSERT_TRUE(dialog.Create(&parent));
    // The source hands out a copy made under the lock, so a test can replace the links while the
    // dialog works on the old ones. Each call counts as one rebuild.
    dialog.SetLinkSource([this] {
      std::lock_guard lock(mutex);
      ++rebuilds;
      return links;
    });
    dialog.onDeviceListRefreshed = [this](const std::vector<std::string>& lines) {
      refreshed.push_back(lines);
    };
  }
  void SetLinks(std::vector<tagSocketLinkInfo> now) {
    std::lock_guard lock(mutex);
    links = std::move(now);
  }
  // Asks for a refresh and pumps until the device list shows what the links are now.
  void RefreshAndWait() {
    // The count is taken before the request, so a refresh that comes at once is not missed.
    const std::size_t before = refreshed.size();
    dialog.RequestRefresh();
    ASSERT_TRUE(
        qvtest::PumpUntil([&] { return refreshed.size() > before; }, std::chrono::seconds(5)));
  }
  // Declared before the dialog, so the parent window is destroyed after it.
  BreakRecorder parent;
  CServerInfoDlg dialog;
  std::mutex mutex;
  std::vector<tagSocketLinkInfo> links;
  int rebuilds = 0;
  std::vector<std::vector<std::string>> refreshed;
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
  SetLinks({Link("10.0.0.7", 1234), Link("192.168.1.20", 77)});
  dialog.AddLinkInfo("something happened");
  RefreshAndWait();
  EXPECT_EQ(Lines(dialog, kDeviceList),
            (std::vector<std::string>{"10.0.0.7(Socket:1234)", "192.168.1.20(Socket:77)"}));
  // The button clears the connection list; the two device lines must survive it.
  ASSERT_TRUE(dialog.ClickButton(25105));
  EXPECT_TRUE(Lines(dialog, kLinkInfoList).empty());
  EXPECT_EQ(Lines(dialog, kDeviceList).size(), 2u);
}

TEST_F(DialogFixture, CallsFromAnotherThreadReachTheOwner) {
  SetLinks({Link("10.0.0.9", 9)});
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i)
      dialog.AddLinkInfo("from the worker");
    dialog.RequestRefresh();
    // Set after the last call, so the flag tells the test that all 21 calls were made.
    done = true;
  });
  // The test pumps first and joins afterwards: with the join first, nobody would pump while the
  // worker runs. Both conditions are needed, as the refresh may come after the worker has
  // finished.
  ASSERT_TRUE(qvtest::PumpUntil([&] { return done.load() && !refreshed.empty(); },
                                std::chrono::seconds(10)));
  worker.join();
  EXPECT_EQ(Lines(dialog, kLinkInfoList).size(), 20u);
  EXPECT_EQ(Lines(dialog, kDeviceList), std::vector<std::string>{"10.0.0.9(Socket:9)"});
}

TEST_F(DialogFixture, BreakLinkSendsTheSelectedLinkAndNothingWithoutASelection) {
  SetLinks({Link("10.0.0.1", 101), Link("10.0.0.2", 102)});
  RefreshAndWait();
  // Nothing is selected yet, so this click must not reach the parent.
  ASSERT_TRUE(dialog.ClickButton(25015));
  EXPECT_TRUE(parent.requests.empty());

  ns_QVCommCtrl::CQVListBox list;
  ASSERT_TRUE(list.Attach(&dialog, kDeviceList));
  // The index counts from 0, so this picks the second link, socket 102. The comparison below also
  // shows that two clicks made just one request.
  list.SetCurSel(1);
  ASSERT_TRUE(dialog.ClickButton(25015));
  EXPECT_EQ(parent.requests, std::vector<SOCKET>{102});
}

// A burst of requests from several threads (a storm of closes) costs a few rebuilds, and the
// last one shows the table as it was after the last request.
TEST_F(DialogFixture, RefreshesAreCoalescedAndEndWithTheLatestTable) {
  std::vector<std::thread> closers;
  // Counts the 2000 requests down. Each thread decrements after its request, so zero means that
  // all of them have been made.
  std::atomic<int> left{4 * 500};
  for (int t = 0; t < 4; ++t) {
    closers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Every table is different: thread 3 ends with socket 3 * 1000 + 499 = 3499.
        SetLinks({Link("10.0.0.3", static_cast<SOCKET>(t * 1000 + i))});
        dialog.RequestRefresh();
        --left;
      }
    });
  }
  ASSERT_TRUE(qvtest::PumpUntil([&] { return left.load() == 0; }, std::chrono::seconds(10)));
  for (auto& closer : closers)
    closer.join();
  // Set once the threads have ended, with an address that none of them used, so only a refresh
  // after this point can show it.
  SetLinks({Link("10.0.0.4", 4)});
  dialog.RequestRefresh();
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] {
        return !refreshed.empty() &&
               refreshed.back() == std::vector<std::string>{"10.0.0.4(Socket:4)"};
      },
      std::chrono::seconds(5)));
  // The condition is never true, so this pumps for the full 300 ms and lets a late refresh arrive
  // before the counts are compared.
  qvtest::PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(refreshed.back(), std::vector<std::string>{"10.0.0.4(Socket:4)"});
  // One rebuild per interval at most, whatever the number of requests.
  EXPECT_LT(rebuilds, 100);
  // Each reading of the links must have led to exactly one report of the list. The threads are
  // joined, so rebuilds is read here without the lock.
  EXPECT_EQ(static_cast<std::size_t>(rebuilds), refreshed.size());
}

TEST(ShowServerInfoDlg, OnlyTheServerRoleShowsTheDialogOnTop) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  // The other role comes first, while the dialog has not been shown: the call must leave it
  // hidden. The same hub then takes the server role, so the role alone makes the difference.
  t.hub->InitLocalSocket(2, 0);
  t.hub->ShowServerInfoDlg();
  EXPECT_FALSE(t.hub->ServerInfoDlg().IsWindowVisible());
  t.hub->InitLocalSocket(1, 0);  // server role; no address stored, so nothing listens
  t.hub->ShowServerInfoDlg();
  EXPECT_TRUE(t.hub->ServerInfoDlg().IsWindowVisible());
  EXPECT_TRUE(t.hub->ServerInfoDlg().IsTopMost());
}

}  // namespace
