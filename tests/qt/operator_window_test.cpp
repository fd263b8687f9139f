// The qvhub gui operator window over a real hub: its status, notifications and station list,
// and its buttons: the dialogs, the probe, the test command and the restart of the links.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <chrono>

#include <qvelsocketctrl/uilib/translate.h>
#include "apps/qvhub/gui/operator_window.h"
#include "tests/qt/qt_test_support.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"
#include "uilib/qt/qt_views.h"

namespace {

using namespace std::chrono_literals;
using qvqttest::ControlIn;
using qvqttest::WaitFor;

// The identity the first test registers. The window is expected to show the name Tapewright for
// it, in the station list and in the notifications.
const GUID kTapeDeck = qvtest::GuidOf("a1111111-b222-c333-d444-e55555555555");

// The next record from the peer whose command is nCmd (earlier ones are skipped).
std::optional<tagQVELCTaskCmdInfo> NextOf(qvtest::RawPeer& peer, int nCmd) {
  // Gives up after ten records, each with a wait of up to five seconds. An empty receive ends the
  // search at once, and ten records with other commands also give an empty result.
  for (int i = 0; i < 10; ++i) {
    std::optional<tagQVELCTaskCmdInfo> record = peer.ReceiveRecord(5s);
    if (!record || record->nCmd == nCmd) return record;
  }
  return std::nullopt;
}

// A real hub, its owner window and the operator window, wired by Start and taken apart by
// TearDown. The views are declared first, so they outlive every window even when Start stops
// halfway.
struct OperatorStation : testing::Test {
  qt_views::QtViews views;
  qvtest::TempHome home;
  HostOutput output{false};
  std::unique_ptr<OperatorWindow> window;
  std::unique_ptr<GuiOwnerWindow> owner;
  std::unique_ptr<CQVELSocketCtrlWnd> hub;

  void Start(int role, int set) {
    window = std::make_unique<OperatorWindow>(role, set, output);
    // The hub's dialogs take the operator window as their parent, so this must come before the hub
    // creates any.
    views.SetDialogParent(window.get());
    // The owner receives the hub's messages and works on the operator window through a reference,
    // so the window has to exist before it and go after it.
    owner = std::make_unique<GuiOwnerWindow>(output, *window);
    ASSERT_TRUE(owner->CreateEx());
    hub = std::make_unique<CQVELSocketCtrlWnd>();
    // The device database lies in the temporary home, so each test starts with its own. It is set
    // before Create, so that the hub has it from the start.
    hub->SetDBSetParam(qvtest::SqliteNode(home.path() + "/devices.db"), DBsSetNode{});
    ASSERT_TRUE(hub->Create(owner.get()));
    // Attached only once the hub is created, and before StartLinks, which needs a hub to work on.
    // Showing the window first lets the operator see the outcome of the start.
    window->Attach(hub.get());
    window->show();
    window->StartLinks();
  }
  void TearDown() override {
    // The window holds a plain pointer to the hub, so it is detached before the hub is destroyed.
    // The check covers a Start that never ran.
    if (window) window->Attach(nullptr);
    // Reverse of the order in Start: the hub goes before its owner, and the owner before the
    // window it refers to.
    hub.reset();
    owner.reset();
    window.reset();
  }

  QString Status() const { return window->findChild<QLabel*>("link-status")->text(); }
  QStringList Notifications() const {
    QStringList lines;
    const auto* list = window->findChild<QListWidget*>("notifications");
    for (int i = 0; i < list->count(); ++i)
      lines << list->item(i)->text();
    return lines;
  }
  // Matches any part of a line, with upper and lower case distinguished, so callers can leave out
  // the time at the start.
  bool Noted(const QString& part) const { return Notifications().filter(part).size() > 0; }
  // Finds the button by its object name, not its caption. A missing button fails here, but the
  // calling test goes on.
  void Click(const char* button) {
    auto* widget = window->findChild<QPushButton*>(button);
    ASSERT_NE(widget, nullptr) << button;
    QTest::mouseClick(widget, Qt::LeftButton);
  }
};

TEST_F(OperatorStation, AServerStationIsWatchedAndWorkedFromItsWindow) {
  const std::string serverIp = qvtest::Ip("127.72.21.1"), stationIp = qvtest::Ip("127.72.21.2");
  qvtest::StoreLocalIP(serverIp);
  Start(1, 0);
  const std::string station_text = "Server " + serverIp + ":5000";
  EXPECT_EQ(window->windowTitle().toStdString(), "qvhub: " + station_text);
  EXPECT_EQ(Status().toStdString(),
            station_text + " \u00b7 Link status: 3 (listening) \u00b7 0 stations linked");

  qvtest::RawPeer station;
  ASSERT_TRUE(station.Connect(stationIp, serverIp));
  ASSERT_TRUE(station.SendRecord(qvtest::MakeRecord(1, kTapeDeck)));
  // The combo box belongs to the window and stays the same widget, so this pointer serves for the
  // whole test while its rows change.
  auto* stations = window->findChild<QComboBox*>("stations");
  ASSERT_TRUE(WaitFor([&] { return stations->count() == 1; }));
  EXPECT_TRUE(stations->itemText(0).startsWith(
      QString::fromStdString("Tapewright " + stationIp + "(Socket:")));
  // The registration is noted with its time, the station's name beside its GUID.
  const std::string tapewright = "Tapewright (a1111111-b222-c333-d444-e55555555555)";
  // Exactly one line may match, which also catches a registration noted twice.
  const QStringList registered = Notifications().filter(
      QString::fromStdString("registered: " + tapewright + " from " + stationIp + ":"));
  ASSERT_EQ(registered.size(), 1) << Notifications().join("\n").toStdString();
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  registered: .*, socket \\d+$"))
          .match(registered[0])
          .hasMatch())
      << registered[0].toStdString();
  // The count takes the singular for one: it was "0 stations linked" before and is "1 station
  // linked" now.
  EXPECT_TRUE(Status().endsWith(QStringLiteral("1 station linked")));

  // A station's command reaches the owner window, and the operator sees it.
  ASSERT_TRUE(station.SendRecord(qvtest::MakeRecord(55, kTapeDeck)));
  EXPECT_TRUE(WaitFor([&] {
    return Noted(QString::fromStdString("from station " + tapewright + ": command 55"));
  }));

  Click("send-test");
  // NextOf skips whatever the hub sent the station before the test command, such as its reply to
  // the registration.
  const auto test = NextOf(station, 100);
  ASSERT_TRUE(test) << Notifications().join("\n").toStdString();
  EXPECT_EQ(test->guidDevice, kTapeDeck);
  EXPECT_TRUE(
      Noted(QString::fromStdString("to station " + tapewright + " at " + stationIp + ": sent")));
  Click("probe");
  EXPECT_TRUE(NextOf(station, wire::kTestLive));
  EXPECT_TRUE(Noted(QStringLiteral("probe done")));
  EXPECT_EQ(stations->count(), 1);  // it answered: still there

  // A station that goes is noted too.
  qvtest::RawPeer passing;
  // This peer connects but sends no record, so the hub never learns its identity and the note has
  // to say "(not registered)".
  ASSERT_TRUE(passing.Connect(qvtest::Ip("127.72.21.3"), serverIp));
  passing.Close();
  EXPECT_TRUE(WaitFor([&] {
    return Noted(QString::fromStdString("disconnected: (not registered) from " +
                                        qvtest::Ip("127.72.21.3") + ":"));
  })) << Notifications().join("\n").toStdString();

  Click("show-server-info");
  // Both sides are checked: the dialog's own visible state and the Qt window that displays it.
  EXPECT_TRUE(hub->ServerInfoDlg().IsWindowVisible());
  EXPECT_TRUE(qvqttest::WindowOf(hub->ServerInfoDlg())->isVisible());

  // The local address dialog opens modally over the window; Cancel changes nothing.
  QString title;
  // Scheduled before the click on settings, because that click does not return until the modal
  // dialog closes. Cancel is what ends it.
  qvqttest::RunSoon([&] {
    QDialog* dialog = qvqttest::ModalWindow();
    ASSERT_NE(dialog, nullptr);
    title = dialog->windowTitle();
    QTest::mouseClick(ControlIn<QPushButton>(dialog, IDCANCEL), Qt::LeftButton);
  });
  Click("settings");
  EXPECT_EQ(title.toStdString(), QVTranslate("IDS_SETLOCALIPDLG_TITLE", 0, 1));
  // Confirming a new address would restart the links and drop the station. After Cancel it must
  // still be listed.
  EXPECT_EQ(stations->count(), 1);

  Click("restart");
  EXPECT_TRUE(station.WaitClosed(5s));
  // Only the start is compared, which leaves the number of stations after the restart open.
  EXPECT_TRUE(Status().startsWith(
      QString::fromStdString(station_text + " \u00b7 Link status: 3 (listening)")));
  EXPECT_TRUE(Noted(QStringLiteral("links released")));
}

TEST_F(OperatorStation, AClientStationIsSetUpFromItsWindow) {
  const std::string serverIp = qvtest::Ip("127.72.22.1"), clientIp = qvtest::Ip("127.72.22.2");
  const GUID identity = qvtest::GuidOf("b2222222-c333-d444-e555-f66666666666");
  // The same name is typed into the dialog further down, and the test command at the end must
  // carry this identity.
  qvtest::AddDevice(qvtest::SqliteNode(home.path() + "/devices.db"), identity, "Studio 22");
  Start(0, 4);  // set 4 is not stored
  // With no stored set there is no address to connect to, so the status is 0 and the notifications
  // point the operator to the client parameters.
  EXPECT_EQ(Status().toStdString(),
            "Client of set 4 (not stored) \u00b7 Link status: 0 (no server linked) \u00b7 main "
            "(none), backup (none)");
  EXPECT_TRUE(Noted(QStringLiteral("Client parameters")));

  // The server listens before the dialog is confirmed, because the status is checked as soon as
  // the click on settings returns.
  qvtest::RawServer server(serverIp);
  ASSERT_TRUE(server.ok());
  qvqttest::RunSoon([&] {
    QDialog* dialog = qvqttest::ModalWindow();
    ASSERT_NE(dialog, nullptr);
    // The set is not stored, so the fields start empty and the text is typed without selecting
    // first. The backup address is left blank, which leads to "backup (none)" and status 2 below.
    for (const auto& [id, text] : {std::pair<int, std::string>{25506, serverIp},
                                   std::pair<int, std::string>{25508, clientIp},
                                   std::pair<int, std::string>{25510, "Studio 22"}}) {
      auto* field = ControlIn<QLineEdit>(dialog, id);
      ASSERT_NE(field, nullptr) << id;
      QTest::keyClicks(field, QString::fromStdString(text));
    }
    QTest::mouseClick(ControlIn<QPushButton>(dialog, IDOK), Qt::LeftButton);
  });
  Click("settings");
  const std::string station_text = "Client Studio 22 at " + clientIp + " (set 4)";
  EXPECT_EQ(window->windowTitle().toStdString(), "qvhub: " + station_text);
  // Checked before the test accepts the connection: TCP completes it in the listen queue, so the
  // client already counts the server as linked.
  EXPECT_EQ(Status().toStdString(), station_text +
                                        " \u00b7 Link status: 2 (main server only) \u00b7 main " +
                                        serverIp + ":5000, backup (none)");

  std::optional<qvtest::RawPeer> link = server.Accept(5s);
  ASSERT_TRUE(link);
  // The order of the exchange matters: the client introduces itself first, and only the server's
  // answer makes the window note the registration.
  EXPECT_TRUE(NextOf(*link, wire::kStationInit));
  ASSERT_TRUE(link->SendRecord(qvtest::MakeRecord(wire::kInitAnswer)));
  EXPECT_TRUE(WaitFor([&] { return Noted(QStringLiteral("registered: the server answered")); }));
  // Addressed to the client's own identity, which the window shows with its name, Studio 22.
  ASSERT_TRUE(link->SendRecord(qvtest::MakeRecord(5, identity)));
  EXPECT_TRUE(WaitFor([&] {
    return Noted(QStringLiteral(
        "from the server for Studio 22 (b2222222-c333-d444-e555-f66666666666): command 5"));
  })) << Notifications().join("\n").toStdString();
  // The test command names the station itself, or the server would drop it.
  Click("send-test");
  const auto test = NextOf(*link, 100);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->guidDevice, identity);
  EXPECT_TRUE(Noted(QStringLiteral("to the server: sent")));
}

}  // namespace
