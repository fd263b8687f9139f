// The settings dialogs: the local address of a server station and a client parameter set,
// answered headless through the dialog driver, and the role restarted with the new settings.
#include <gtest/gtest.h>

#include <chrono>

#include <sys/socket.h>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/uilib/dialog_driver.h>
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

namespace {

using namespace std::chrono_literals;
using ns_QVCommCtrl::DialogAnswer;
using ns_QVCommCtrl::MakeAnswerDriver;
using ns_QVCommCtrl::MakeDialogDriver;
using ns_QVCommCtrl::ScopedThreadDialogDriver;
using qvtest::HubUnderTest;
using qvtest::RawPeer;
using qvtest::RawServer;
using qvtest::TempHome;

// These numbers must match the control ids of the dialogs, since the drivers below find the fields
// by them alone.
constexpr int kLocalIpField = 25501;
constexpr int kServerIpField = 25506;
constexpr int kBackServerIpField = 25017;
constexpr int kClientIpField = 25508;
constexpr int kClientNameField = 25510;

struct SettingsFixture : testing::Test {
  TempHome home;
  HubUnderTest t{home};
  CQVELSocketCtrlWndTestPeer peer{*t.hub};
  // Tells a dialog that was cancelled from one that was never shown; both leave the stored
  // settings as they were.
  int dialogs_run = 0;

  // A driver that counts the dialogs it is asked to run, then answers with answer.
  std::shared_ptr<ns_QVCommCtrl::DialogDriver> Counting(DialogAnswer answer) {
    // The answer is copied into the driver, but the counter is reached through this, so the driver
    // must not be used after the fixture is gone.
    return MakeDialogDriver([this, answer](ns_QVCommCtrl::CQVDialog& dialog) {
      ++dialogs_run;
      for (const auto& [id, text] : answer.texts)
        dialog.SetDlgItemText(id, text);
      // The click comes last because it makes the dialog act on its fields; texts set after it
      // would come too late.
      dialog.ClickButton(answer.button);
    });
  }
};

using SetLocalIPAddress = SettingsFixture;

TEST_F(SetLocalIPAddress, OutsideTheServerRoleShowsNoDialog) {
  t.hub->InitLocalSocket(0, 1);  // client role (no set: nothing opens)
  // The driver stands ready with a usable address and OK. Had a dialog been shown, the address
  // would have been stored and the last check would fail.
  ScopedThreadDialogDriver driver(Counting({{{kLocalIpField, qvtest::Ip("127.60.1.1")}}, IDOK}));
  t.hub->SetLocalIPAddress();
  EXPECT_EQ(dialogs_run, 0);
  EXPECT_EQ(peer.GetIPAddressParam(), 0);  // nothing stored
}

TEST_F(SetLocalIPAddress, CancelKeepsListeningAndTheStoredAddress) {
  qvtest::StoreLocalIP(qvtest::Ip("127.60.2.1"));
  ASSERT_EQ(t.hub->InitLocalSocket(1, 0), LINKSTATUS_ALL);
  RawPeer station;
  ASSERT_TRUE(station.Connect(qvtest::Ip("127.60.2.2"), qvtest::Ip("127.60.2.1")));
  // A connect can succeed before the hub has accepted and counted the link, so the test waits for
  // the count, for five seconds at most.
  ASSERT_TRUE(qvtest::PumpUntil([&] { return peer.Links().Count() == 1; }, 5s));
  {
    // The new address is typed before Cancel, so a dialog that stored its fields regardless of the
    // button would be caught. The block ends the driver before the checks.
    ScopedThreadDialogDriver driver(
        Counting({{{kLocalIpField, qvtest::Ip("127.60.2.9")}}, IDCANCEL}));
    t.hub->SetLocalIPAddress();
  }
  EXPECT_EQ(dialogs_run, 1);
  EXPECT_EQ(peer.Links().Count(), 1);
  EXPECT_EQ(peer.SocketReady(), 1);
  // Reads the registry again, so the address compared next is the stored one and not a member left
  // over from the start.
  ASSERT_EQ(peer.GetIPAddressParam(), 1);
  EXPECT_EQ(peer.LocalIP(), qvtest::Ip("127.60.2.1"));
}

TEST_F(SetLocalIPAddress, OkClosesEveryLinkStoresTheAddressAndListensOnIt) {
  qvtest::StoreLocalIP(qvtest::Ip("127.60.3.1"));
  ASSERT_EQ(t.hub->InitLocalSocket(1, 0), LINKSTATUS_ALL);
  RawPeer stations[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stations[i].Connect(qvtest::Ip("127.60.3." + std::to_string(10 + i)),
                                    qvtest::Ip("127.60.3.1")));
  }
  ASSERT_TRUE(qvtest::PumpUntil([&] { return peer.Links().Count() == 3; }, 5s));
  {
    // Blanks around the address are not stored.
    ScopedThreadDialogDriver driver(
        MakeAnswerDriver({{{kLocalIpField, "  " + qvtest::Ip("127.60.3.5") + " "}}, IDOK}));
    t.hub->SetLocalIPAddress();
  }
  // The closing is seen from the far end of each connection, which the hub's own count of links
  // could not prove.
  for (RawPeer& station : stations)
    EXPECT_TRUE(station.WaitClosed(5s));
  EXPECT_EQ(peer.Links().Count(), 0);
  // No links but still ready: the hub has opened its listening socket again and not just shut
  // down.
  EXPECT_EQ(peer.SocketReady(), 1);
  ASSERT_EQ(peer.GetIPAddressParam(), 1);
  EXPECT_EQ(peer.LocalIP(), qvtest::Ip("127.60.3.5"));

  RawPeer late;
  EXPECT_FALSE(late.Connect(qvtest::Ip("127.60.3.20"),
                            qvtest::Ip("127.60.3.1")));  // the old address is gone
  // The same station address as in the refused attempt, so only the target differs between the
  // failure and the success.
  ASSERT_TRUE(late.Connect(qvtest::Ip("127.60.3.20"), qvtest::Ip("127.60.3.5")));
  EXPECT_TRUE(qvtest::PumpUntil([&] { return peer.Links().Count() == 1; }, 5s));
}

using SetClientParamByHand = SettingsFixture;

TEST_F(SetClientParamByHand, InTheServerRoleReturnsNothingLinkedWithoutADialog) {
  ScopedThreadDialogDriver driver(Counting({{}, IDOK}));
  EXPECT_EQ(t.hub->SetClientParamByHand(1), LINKSTATUS_NONE);
  EXPECT_EQ(dialogs_run, 0);
}

TEST_F(SetClientParamByHand, CancelReleasesAndStoresNothing) {
  // Only the main server listens and the backup address has no listener, so the start gives
  // LINKSTATUS_MAIN. Cancel must return that same state.
  RawServer main(qvtest::Ip("127.60.4.1"));
  ASSERT_TRUE(main.ok());
  qvtest::StoreClientSet(1, qvtest::Ip("127.60.4.1"), qvtest::Ip("127.60.4.2"),
                         qvtest::Ip("127.60.4.3"), "Studio 4");
  ASSERT_EQ(t.hub->InitLocalSocket(0, 1), LINKSTATUS_MAIN);
  auto link = main.Accept(5s);
  ASSERT_TRUE(link);
  // A name is typed before Cancel so that an unwanted write would show up as "Changed" in the set
  // read below.
  ScopedThreadDialogDriver driver(Counting({{{kClientNameField, "Changed"}}, IDCANCEL}));
  EXPECT_EQ(t.hub->SetClientParamByHand(1), LINKSTATUS_MAIN);
  EXPECT_EQ(dialogs_run, 1);
  EXPECT_EQ(peer.SocketReady(), 1);
  ASSERT_EQ(peer.GetClientParam(1), 1);
  EXPECT_EQ(peer.ClientName(), "Studio 4");
}

TEST_F(SetClientParamByHand, OkWritesTheSetReleasesAndReopensBothLinks) {
  RawServer main(qvtest::Ip("127.60.5.1"));
  RawServer backup(qvtest::Ip("127.60.5.2"));
  ASSERT_TRUE(main.ok() && backup.ok());
  qvtest::StoreClientSet(2, qvtest::Ip("127.60.5.1"), qvtest::Ip("127.60.5.2"),
                         qvtest::Ip("127.60.5.3"), "Studio 5", 15, 3);
  ASSERT_EQ(t.hub->InitLocalSocket(0, 2), LINKSTATUS_ALL);
  // The first connections are accepted before the dialog runs. The accept after it can then only
  // return a link opened with the new settings.
  auto oldMain = main.Accept(5s);
  auto oldBackup = backup.Accept(5s);
  ASSERT_TRUE(oldMain && oldBackup);

  // Only two fields are changed; the other values must survive as the dialog loaded them. The
  // blank before the address has to be removed before storing, because GetClientParam strips only
  // trailing blanks and would return it.
  ScopedThreadDialogDriver driver(MakeAnswerDriver(
      {{{kClientNameField, "Studio 55 "}, {kClientIpField, " " + qvtest::Ip("127.60.5.4")}},
       IDOK}));
  EXPECT_EQ(t.hub->SetClientParamByHand(2), LINKSTATUS_ALL);
  EXPECT_TRUE(oldMain->WaitClosed(5s));
  EXPECT_TRUE(oldBackup->WaitClosed(5s));
  auto newMain = main.Accept(5s);
  ASSERT_TRUE(newMain);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Seen from the accepting server, the peer is the hub's own end of the link, so this yields the
  // address the hub bound before connecting.
  getpeername(newMain->fd(), reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_EQ(FormatIPAddress(local), qvtest::Ip("127.60.5.4"));  // bound to the new station address

  ASSERT_EQ(peer.GetClientParam(2), 1);  // all six values written
  EXPECT_EQ(peer.ClientName(), "Studio 55");
  EXPECT_EQ(peer.ClientIP(), qvtest::Ip("127.60.5.4"));
  EXPECT_EQ(peer.ServerIP(), qvtest::Ip("127.60.5.1"));
  EXPECT_EQ(peer.ClientPreTime(), 15);  // written back as read
  EXPECT_EQ(peer.ClientVTRCom(), 3);
}

TEST_F(SetClientParamByHand, ASetThatDoesNotExistYetOpensEmptyAndOkCreatesIt) {
  // Nothing can be opened without a set, but the call still switches to the client role, without
  // which no dialog would appear.
  t.hub->InitLocalSocket(0, 7);  // client role; set 7 does not exist
  // A text that the dialog would not show, so an empty result proves the driver ran and found an
  // empty field.
  std::string shownName = "unset";
  std::string shownServer = "unset";
  ScopedThreadDialogDriver driver(MakeDialogDriver([&](ns_QVCommCtrl::CQVDialog& dialog) {
    // The fields are read before they are overwritten, to catch what the dialog shows for a
    // missing set.
    shownName = dialog.GetDlgItemText(kClientNameField);
    shownServer = dialog.GetDlgItemText(kServerIpField);
    dialog.SetDlgItemText(kServerIpField, qvtest::Ip("127.60.6.1"));
    dialog.SetDlgItemText(kBackServerIpField, qvtest::Ip("127.60.6.2"));
    dialog.SetDlgItemText(kClientIpField, qvtest::Ip("127.60.6.3"));
    dialog.SetDlgItemText(kClientNameField, "Newcomer");
    dialog.ClickButton(IDOK);
  }));
  // The set is stored although both connects fail: saving does not depend on reaching a server, as
  // the reads below confirm.
  EXPECT_EQ(t.hub->SetClientParamByHand(7), LINKSTATUS_NONE);  // nothing listens there
  EXPECT_EQ(shownName, "");
  EXPECT_EQ(shownServer, "");
  ASSERT_EQ(peer.GetClientParam(7), 1);
  EXPECT_EQ(peer.ClientName(), "Newcomer");
  EXPECT_EQ(peer.BackServerIP(), qvtest::Ip("127.60.6.2"));
}

}  // namespace
