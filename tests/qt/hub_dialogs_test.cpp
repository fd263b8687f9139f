// The hub's dialogs as Qt windows: their texts from the catalog, the server information dialog
// following registrations made on the server worker, break-link on the operator's selected row,
// and the settings dialogs run modally while the hub keeps serving its stations.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <qvelsocketctrl/uilib/translate.h>
#include "tests/qt/qt_test_support.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"
#include "uilib/qt/qt_views.h"

namespace {

using namespace std::chrono_literals;
using qvqttest::ControlIn;
using qvqttest::ControlOf;
using qvqttest::WaitFor;
using qvqttest::WindowOf;

// Ids that tests pass to ControlOf to find a widget in the dialog's view. A wrong number gives a
// null widget, not a compile error.
constexpr int kLinkInfoList = 25100;
constexpr int kDeviceList = 25102;
constexpr int kBreakLinkButton = 25015;
const GUID kTapeDeck = qvtest::GuidOf("a1111111-b222-c333-d444-e55555555555");
const GUID kPeripheral = qvtest::GuidOf("a2222222-b333-c444-d555-e66666666666");

using Texts = std::vector<std::pair<int, const char*>>;  // control id, resource key

// The window's caption and the given controls show the display texts of their keys.
void ExpectTexts(const QWidget* window, const char* captionKey, const Texts& texts) {
  // An ASSERT in a void helper leaves only the helper. The calling test runs on after a null
  // window, so callers that go on to use the window check it themselves.
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle().toStdString(), QVTranslate(captionKey, 0, 1));
  for (const auto& [id, key] : texts) {
    QWidget* widget = ControlIn<QWidget>(window, id);
    ASSERT_NE(widget, nullptr) << id;
    // The text stays empty for a widget that is neither a label nor a button, so listing such a
    // control fails unless its display text is empty too.
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(widget)) shown = label->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) shown = button->text();
    EXPECT_EQ(shown.toStdString(), QVTranslate(key, 0, 1)) << id;
  }
}

// A null list gives no rows, so a missing widget shows up as a failed comparison instead of a
// crash.
QStringList Rows(const QListWidget* list) {
  QStringList rows;
  for (int i = 0; list != nullptr && i < list->count(); ++i)
    rows << list->item(i)->text();
  return rows;
}

// A station hub with the Qt views, on the test's thread. The views come first and go last.
struct QtStation : testing::Test {
  qt_views::QtViews views;
  qvtest::TempHome home;
  // Null until StartServer or the test itself creates the hub. Hub() and Peer() dereference it
  // without a check, so they may be called only after that.
  std::unique_ptr<qvtest::HubUnderTest> station;

  CQVELSocketCtrlWnd& Hub() { return *station->hub; }
  CQVELSocketCtrlWndTestPeer Peer() { return CQVELSocketCtrlWndTestPeer(*station->hub); }
  // The address is stored before the hub starts its links, because InitLocalSocket is not told
  // which address to listen on. As a server, the hub is expected to report LINKSTATUS_ALL at once.
  void StartServer(const std::string& ip) {
    qvtest::StoreLocalIP(ip);
    station = std::make_unique<qvtest::HubUnderTest>(home);
    ASSERT_TRUE(station->created);
    ASSERT_EQ(Hub().InitLocalSocket(1, 0), LINKSTATUS_ALL);
  }
  // Connects a station from ip and registers it; waits until the device list shows rows rows.
  std::optional<qvtest::RawPeer> Register(const std::string& ip, const std::string& server,
                                          const GUID& identity, int rows) {
    // The peer goes back to the caller, who keeps it to watch the link from the station's side. An
    // empty result means that connecting, sending or the wait for the row failed.
    qvtest::RawPeer peer;
    if (!peer.Connect(ip, server) || !peer.SendRecord(qvtest::MakeRecord(1, identity)))
      return std::nullopt;
    const auto* list = ControlOf<QListWidget>(Hub().ServerInfoDlg(), kDeviceList);
    // The argument rows is the total expected, not the number added: the first station passes 1
    // and the second 2. WaitFor runs the Qt loop meanwhile, which lets the worker's list changes
    // reach the widget. A null list fails only after the whole timeout.
    if (!WaitFor([&] { return list != nullptr && list->count() == rows; })) return std::nullopt;
    return peer;
  }
  // Runs after a failed assertion as well, so the hub is gone before home and views are destroyed.
  void TearDown() override { station.reset(); }
};

TEST_F(QtStation, TheServerInformationDialogFollowsTheWorkerAndBreaksTheSelectedLink) {
  const std::string server = qvtest::Ip("127.72.10.1");
  StartServer(server);
  CServerInfoDlg& dialog = Hub().ServerInfoDlg();
  ASSERT_NE(WindowOf(dialog), nullptr);
  ExpectTexts(WindowOf(dialog), "IDS_SERVERMESSAGE_DLGTITLE",
              {{25101, "IDS_SERVERMESSAGE_LINKINFO_STATIC"},
               {25105, "IDS_SERVERMESSAGE_LINKINFOCLEARBUTTON"},
               {25104, "IDS_SERVERMESSAGE_LINKDEVICESTATIC"},
               {kBreakLinkButton, "IDS_BREAKLINK_BUTTON"}});
  // Starting the server creates the dialog's window but leaves it hidden. Only ShowServerInfoDlg
  // brings it up.
  EXPECT_FALSE(WindowOf(dialog)->isVisible());
  Hub().ShowServerInfoDlg();
  EXPECT_TRUE(WindowOf(dialog)->isVisible());
  EXPECT_TRUE(WindowOf(dialog)->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

  // The registrations run on the server worker; its list calls reach the widgets.
  auto first = Register(qvtest::Ip("127.72.10.2"), server, kTapeDeck, 1);
  ASSERT_TRUE(first);
  auto second = Register(qvtest::Ip("127.72.10.3"), server, kPeripheral, 2);
  ASSERT_TRUE(second);
  auto* devices = ControlOf<QListWidget>(dialog, kDeviceList);
  auto* lines = ControlOf<QListWidget>(dialog, kLinkInfoList);
  // Register waits for the device rows only, so the two registration lines need a wait of their
  // own.
  ASSERT_TRUE(WaitFor([&] { return lines->count() == 2; }));
  QStringList expected;
  // The socket numbers are chosen at run time, so the expected rows are built from the hub's own
  // link snapshot. The comparison also fixes the order: row i must be link i of the snapshot.
  for (const tagSocketLinkInfo& link : Peer().Links().Snapshot()) {
    expected << QString::fromStdString(
        FormatIPAddress(link) + "(Socket:" + std::to_string(static_cast<int>(link.sock)) + ")");
  }
  EXPECT_EQ(Rows(devices), expected);
  QStringList held;
  // Kept in a local so that the control found in it stays valid for the whole loop below.
  const ns_QVCommCtrl::DialogState state = dialog.GetState();
  for (const std::string& line : state.FindControl(kLinkInfoList)->lines)
    held << QString::fromStdString(line);
  EXPECT_EQ(Rows(lines), held);

  // Nothing selected: the button breaks nothing.
  auto* breakLink = ControlOf<QPushButton>(dialog, kBreakLinkButton);
  QTest::mouseClick(breakLink, Qt::LeftButton);
  EXPECT_EQ(Peer().Links().Snapshot().size(), 2u);

  // The operator selects the second station's row and breaks its link.
  int row = -1;
  // The opening bracket belongs to the prefix: without it, an address ending in .3 would also
  // match one ending in .30. If no row matches, row stays -1 and the assertion after the loop
  // stops the test.
  for (int i = 0; i < devices->count(); ++i)
    if (devices->item(i)->text().startsWith(
            QString::fromStdString(qvtest::Ip("127.72.10.3") + "(")))
      row = i;
  ASSERT_GE(row, 0);
  // A list widget takes its mouse events on the viewport, and visualItemRect is in viewport
  // coordinates. The same click on the list itself could miss the row.
  QTest::mouseClick(devices->viewport(), Qt::LeftButton, {},
                    devices->visualItemRect(devices->item(row)).center());
  QTest::mouseClick(breakLink, Qt::LeftButton);
  // Both ends are checked: the station sees its connection close, then the device list shrinks to
  // the one link that is left.
  EXPECT_TRUE(second->WaitClosed(5s));
  ASSERT_TRUE(WaitFor([&] { return devices->count() == 1; }));
  EXPECT_TRUE(
      devices->item(0)->text().startsWith(QString::fromStdString(qvtest::Ip("127.72.10.2") + "(")));
  // Two registrations and one disconnection make three. The count is read without a wait, so the
  // line must be there by the time the row is gone.
  EXPECT_EQ(lines->count(), 3);  // the disconnection's line

  // Clearing empties the event lines only. The device list shows live links, so the first
  // station's row must stay.
  QTest::mouseClick(ControlOf<QPushButton>(dialog, 25105), Qt::LeftButton);
  EXPECT_EQ(lines->count(), 0);
  EXPECT_EQ(devices->count(), 1);
}

TEST_F(QtStation, TheLocalAddressDialogIsModalWhileTheServerKeepsServing) {
  const std::string server = qvtest::Ip("127.72.11.1");
  const std::string moved = qvtest::Ip("127.72.11.9");
  StartServer(server);

  // Declared outside the scheduled work so that the station's connection outlives the dialog and
  // can be checked for closing afterwards.
  std::optional<qvtest::RawPeer> peer;
  bool modal_and_filled = false;
  bool served_while_open = false;
  // Must be scheduled before SetLocalIPAddress, which does not return while the dialog is open.
  // The work then runs inside the dialog's own loop, and its references to locals stay valid
  // because this function is still waiting there.
  qvqttest::RunSoon([&] {
    QDialog* window = qvqttest::ModalWindow();
    auto* field = ControlIn<QLineEdit>(window, 25501);
    modal_and_filled = window != nullptr && window->isVisible() && window->isModal() &&
                       field != nullptr && field->isVisible() &&
                       field->text() == QString::fromStdString(server);
    ExpectTexts(window, "IDS_SETLOCALIPDLG_TITLE", {{25502, "IDS_SETLOCALIP_STATIC"}});
    // A station connects and registers while the dialog is open.
    peer = Register(qvtest::Ip("127.72.11.2"), server, kTapeDeck, 1);
    served_while_open = peer.has_value();
    if (field != nullptr) {
      // Selecting everything first makes the typed text replace the old address. The two leading
      // blanks test that the stored value is trimmed.
      field->selectAll();
      QTest::keyClicks(field, QString::fromStdString("  " + moved));
    }
    // A dialog that is not as expected is cancelled instead of confirmed, so the modal loop ends
    // and the checks below can report the failure.
    QTest::mouseClick(ControlIn<QPushButton>(window, modal_and_filled ? IDOK : IDCANCEL),
                      Qt::LeftButton);
  });
  Hub().SetLocalIPAddress();

  EXPECT_TRUE(modal_and_filled);
  EXPECT_TRUE(served_while_open);
  EXPECT_EQ(Peer().LocalIP(), moved);  // the blanks are gone
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->WaitClosed(5s));  // the restart released the station
  qvtest::RawPeer again;
  // A new connection to the moved address shows that the hub is listening there, not merely that
  // it stored the text.
  EXPECT_TRUE(again.Connect(qvtest::Ip("127.72.11.3"), moved));
}

TEST_F(QtStation, TheClientParameterDialogShowsTheSetAndStoresWhatIsTyped) {
  // Stored before the hub exists, so that InitLocalSocket(0, 3) can load set 3. The last two
  // values are the pre-roll time 7 and the VTR port 2, which the dialog keeps hidden.
  qvtest::StoreClientSet(3, qvtest::Ip("127.72.12.1"), qvtest::Ip("127.72.12.5"),
                         qvtest::Ip("127.72.12.2"), "Station three", 7, 2);
  station = std::make_unique<qvtest::HubUnderTest>(home);
  ASSERT_TRUE(station->created);
  Hub().InitLocalSocket(0, 3);  // nothing listens there: no links

  bool shown = false;
  qvqttest::RunSoon([&] {
    QDialog* window = qvqttest::ModalWindow();
    ASSERT_NE(window, nullptr);
    // Controls 25511, 25513 and 25013 are hidden, yet their texts are still set and checked here.
    ExpectTexts(window, "IDS_SETCLIENT_TITLE",
                {{25514, "IDS_SERVERIP_STATIC"},
                 {25016, "IDS_BACKSERVERIP_STATIC"},
                 {25507, "IDS_CLIENTIP_STATIC"},
                 {25509, "IDS_CLIENTNAME_STATIC"},
                 {25511, "IDS_CLIENTPRETIME_STATIC"},
                 {25513, "IDS_CLENTMINUTE_STATIC"},
                 {25013, "IDS_CLIENTVTRCOM_STATIC"}});
    const std::pair<int, std::string> fields[] = {{25506, qvtest::Ip("127.72.12.1")},
                                                  {25017, qvtest::Ip("127.72.12.5")},
                                                  {25508, qvtest::Ip("127.72.12.2")},
                                                  {25510, "Station three"}};
    // Starts as false outside the work, so a dialog that never opens fails the test. From here
    // each check can only turn it back to false.
    shown = true;
    for (const auto& [id, text] : fields) {
      auto* edit = ControlIn<QLineEdit>(window, id);
      // The null check comes before the uses of edit, so a missing field makes the result false
      // without being dereferenced.
      shown = shown && edit != nullptr && edit->isVisible() &&
              edit->text() == QString::fromStdString(text);
    }
    // The pre-roll row stays hidden.
    for (const int id : {25511, 25512, 25513, 25013})
      shown = shown && !ControlIn<QWidget>(window, id)->isVisible();
    auto* name = ControlIn<QLineEdit>(window, 25510);
    name->selectAll();
    QTest::keyClicks(name, "Renamed station");
    QTest::mouseClick(ControlIn<QPushButton>(window, shown ? IDOK : IDCANCEL), Qt::LeftButton);
  });
  // Returns once the dialog is closed. With no server listening at either address, the links end
  // up as LINKSTATUS_NONE.
  EXPECT_EQ(Hub().SetClientParamByHand(3), LINKSTATUS_NONE);
  EXPECT_TRUE(shown);
  EXPECT_EQ(Peer().ClientName(), "Renamed station");
  EXPECT_EQ(Peer().ServerIP(), qvtest::Ip("127.72.12.1"));
  EXPECT_EQ(Peer().ClientPreTime(), 7);  // written back as read
  EXPECT_EQ(Peer().ClientVTRCom(), 2);
  // The checks above could pass on values held in memory alone. Reading set 3 again shows that the
  // new name reached the store.
  ASSERT_EQ(Peer().GetClientParam(3), 1);
  EXPECT_EQ(Peer().ClientName(), "Renamed station");  // and stored
}

}  // namespace
