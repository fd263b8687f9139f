// Screenshots of the dialogs and the message box as the offscreen platform renders them, written
// as PNG files under the build folder (screenshots/), with their texts and geometry checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <string>

#include <qvelsocketctrl/ServerInfoDlg.h>
#include <qvelsocketctrl/SetLocalIPDlg.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "apps/qvhub/gui/operator_window.h"
#include "config/SetClientDlg.h"
#include "tests/qt/qt_test_support.h"
#include "tests/support/hub_test_support.h"
#include "uilib/qt/dialog_units.h"
#include "uilib/qt/qt_views.h"

namespace {

using qvqttest::ControlIn;
using qvqttest::WindowOf;

// Fills in only what FormatIPAddress and the list rows need. Tests that display a port or a GUID
// set those fields themselves.
tagSocketLinkInfo Link(const char* ip, SOCKET sock, const char* name) {
  tagSocketLinkInfo link;
  link.sock = sock;
  link.addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &link.addr.sin_addr);
  link.strDeviceName = name;
  return link;
}

// How many pixels of the area are dark: text or lines drawn over the light background.
int DarkPixels(const QImage& image, const QRect& area) {
  // QRect's bottom and right are the last pixels inside, so both loops include them: top 2 and
  // height 10 give bottom 11, which is ten rows. Pixels outside the image are skipped, and a grey
  // value below 110 of 255 counts as dark.
  int dark = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.valid(x, y) && qGray(image.pixel(x, y)) < 110) ++dark;
  return dark;
}

// Renders the window, checks what the picture shows, and writes it as NAME.png.
void Shoot(QWidget* window, const std::string& name) {
  ASSERT_NE(window, nullptr);
  // The window must be shown and its pending events handled before the grab, so that the layout is
  // settled and isVisible holds for the controls tested below.
  window->show();
  QApplication::processEvents();
  const QImage image = window->grab().toImage();
  const qreal ratio = window->devicePixelRatioF();
  // The picture is in device pixels and the window in logical ones: 200 by 100 at a ratio of 2
  // must give 400 by 200.
  ASSERT_EQ(image.size(), window->size() * ratio);

  // Every visible text is drawn inside its control, and fits in it.
  for (QWidget* control : window->findChildren<QWidget*>(QRegularExpression("^control-"))) {
    // Hidden controls are not in the picture, so looking for their text would fail. Widgets whose
    // names do not begin with "control-", such as link-status, are not looked at in this loop.
    if (!control->isVisible()) continue;
    QString text;
    // Only labels and buttons supply a text. Edit fields and lists leave it empty and are skipped.
    if (auto* label = qobject_cast<QLabel*>(control)) text = label->text();
    if (auto* button = qobject_cast<QPushButton*>(control)) text = button->text();
    if (text.isEmpty()) continue;
    SCOPED_TRACE(control->objectName().toStdString());
    // The inset keeps a button's frame from counting as text: a control at (10, 20) of 80 by 20
    // becomes (13, 22) of 74 by 16. The geometry is relative to the control's parent, so it fits
    // the picture only for direct children of the window.
    const QRect inner = control->geometry().adjusted(3, 2, -3, -2);
    // The same area in device pixels: at a ratio of 2, the example becomes (26, 44) of 148 by 32.
    const QRect pixels(inner.topLeft() * ratio, inner.size() * ratio);
    EXPECT_GT(DarkPixels(image, pixels), 0) << "no text drawn: " << text.toStdString();
    // Only labels are measured against their full width; for buttons, finding drawn text is
    // enough.
    if (qobject_cast<QLabel*>(control) != nullptr) {
      EXPECT_LE(QFontMetrics(control->font()).horizontalAdvance(text), control->width())
          << text.toStdString() << " does not fit";
    }
  }

  // The macro has to be a string literal, since QStringLiteral accepts nothing else.
  const QString folder = QStringLiteral(QV_SCREENSHOT_DIR);
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
  // Reading the file back shows that a complete PNG was written, not just that save returned true.
  EXPECT_EQ(QImage(path).size(), image.size());
}

// The views come first, so they are in place before a window is created and outlive it. Dialogs
// without a parent need nothing but the views.
struct Screenshots : testing::Test {
  qt_views::QtViews views;
  CWnd hubWindow;  // the dialog's parent, as the hub window is
  void SetUp() override { ASSERT_TRUE(hubWindow.CreateEx()); }
};

TEST_F(Screenshots, ServerInformationDialog) {
  CServerInfoDlg dialog;
  ASSERT_TRUE(dialog.Create(&hubWindow));
  // Used twice: for the registration lines and, through the link source, for the device rows.
  const std::vector<tagSocketLinkInfo> links = {Link("10.0.0.7", 1234, "Tapewright"),
                                                Link("10.0.0.8", 1240, "Gearwright"),
                                                Link("10.0.0.21", 1251, "Studio 2")};
  for (const tagSocketLinkInfo& link : links) {
    dialog.AddLinkInfo(
        QVFormat("IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS",
                 {link.strDeviceName, FormatIPAddress(link), static_cast<int>(link.sock)}));
  }
  dialog.AddLinkInfo(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT",
                              {std::string("Studio 4"), std::string("10.0.0.23"), 1260}));
  // The device rows come from this source when a refresh runs. AddLinkInfo adds lines to the other
  // list only.
  dialog.SetLinkSource([&links] { return links; });
  bool refreshed = false;
  // Set before RequestRefresh so that the notification cannot be missed. The wait then runs the
  // loop until the list is filled.
  dialog.onDeviceListRefreshed = [&](const std::vector<std::string>&) { refreshed = true; };
  dialog.RequestRefresh();
  ASSERT_TRUE(qvqttest::WaitFor([&] { return refreshed; }));
  ns_QVCommCtrl::CQVListBox devices;
  ASSERT_TRUE(devices.Attach(&dialog, 25102));
  devices.SetCurSel(1);
  dialog.ShowWindow(SW_SHOW);

  QDialog* window = WindowOf(dialog);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle().toStdString(), QVTranslate("IDS_SERVERMESSAGE_DLGTITLE", 0, 1));
  auto* deviceList = ControlIn<QListWidget>(window, 25102);
  ASSERT_EQ(deviceList->count(), 3);
  EXPECT_EQ(deviceList->item(0)->text(), QStringLiteral("10.0.0.7(Socket:1234)"));
  // Three registrations and one disconnection, while the device list holds only the three linked
  // stations.
  EXPECT_EQ(ControlIn<QListWidget>(window, 25100)->count(), 4);
  Shoot(window, "server_information");
}

TEST_F(Screenshots, LocalAddressDialog) {
  CSetLocalIPDlg dialog;
  // Set before Create, which copies the member into the edit field. The check on control 25501
  // below relies on that order.
  dialog.m_strLocalIP = "192.168.10.5";
  ASSERT_TRUE(dialog.Create());
  QDialog* window = WindowOf(dialog);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle().toStdString(), QVTranslate("IDS_SETLOCALIPDLG_TITLE", 0, 1));
  EXPECT_EQ(ControlIn<QLineEdit>(window, 25501)->text(), QStringLiteral("192.168.10.5"));
  Shoot(window, "local_address");
}

TEST_F(Screenshots, ClientParameterDialog) {
  CSetClientDlg dialog;
  // As with the local address, the members are filled first and Create carries them into the
  // fields.
  dialog.m_strServerIP = "192.168.10.5";
  dialog.m_strBackServerIP = "192.168.10.6";
  dialog.m_strClientIP = "192.168.10.31";
  dialog.m_strClientName = "Studio 2";
  ASSERT_TRUE(dialog.Create());
  QDialog* window = WindowOf(dialog);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle().toStdString(), QVTranslate("IDS_SETCLIENT_TITLE", 0, 1));
  EXPECT_EQ(ControlIn<QLineEdit>(window, 25510)->text(), QStringLiteral("Studio 2"));
  EXPECT_EQ(ControlIn<QLineEdit>(window, 25508)->text(), QStringLiteral("192.168.10.31"));
  Shoot(window, "client_parameters");
}

TEST_F(Screenshots, MessageBox) {
  const std::string text = QVTranslate("IDS_UPLOADTASKSET_CLIENTSOCKSENDCMDERROR", 0, 1) + "\r\n" +
                           QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {-1});
  bool shot = false;
  // QVMessageBox does not return while its box is open, so the work is scheduled beforehand and
  // runs inside the box's loop.
  qvqttest::RunSoon([&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Error"));
    // The text is passed with "\r\n" between its two lines, and the box must show a plain "\n"
    // there.
    EXPECT_EQ(box->text(), QString::fromStdString(text).replace("\r\n", "\n"));
    Shoot(box, "message_box");
    shot = true;
    // Ends the modal loop so that QVMessageBox returns. The flag is set just before, so a box that
    // was not found leaves it false and fails the last check.
    box->done(QMessageBox::Ok);
  });
  ns_QVCommCtrl::QVMessageBox(text, nullptr, "Error", MB_OK, 5000);
  EXPECT_TRUE(shot);
}

TEST_F(Screenshots, OperatorWindow) {
  HostOutput output(false);
  // No hub is attached: addresses, status, stations and events are handed straight to the window,
  // which keeps the picture free of real sockets.
  OperatorWindow window(1, 0, output);
  window.SetAddresses(StationAddresses{"10.0.0.1", "", "", "", ""});
  window.SetLinkStatus(LINKSTATUS_ALL);
  tagSocketLinkInfo tapewright = Link("10.0.0.7", 1234, "Tapewright");
  tapewright.guidDevice = qvtest::GuidOf("a1111111-b222-c333-d444-e55555555555");
  // Ports are stored in network byte order, hence htons. The note must show 40112 again.
  tapewright.addr.sin_port = htons(40112);
  tagSocketLinkInfo studio = Link("10.0.0.21", 1251, "Studio 2");
  studio.guidDevice = qvtest::GuidOf("5b0c8a4e-2f1d-4c7a-9e3b-6d2f0a1c4e88");
  studio.addr.sin_port = htons(40230);
  window.SetStations({tapewright, studio});
  // The order of these calls fixes the rows checked below: 0 and 1 are the registrations, 2 the
  // command, 3 the failed probe and 4 the removed station.
  window.NoteLinkEvent({LinkInfoKind::kRegistered, tapewright});
  window.NoteLinkEvent({LinkInfoKind::kRegistered, studio});
  tagQVELCTaskCmdInfo command;
  command.nCmd = 100;
  command.guidDevice = tapewright.guidDevice;
  command.guidTask = qvtest::GuidOf("0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9");
  // The message carries the address of a local record, so it must stay alive until the call
  // returns.
  window.NoteHubMessage(WM_QVEL_SERVER_COMMAND, reinterpret_cast<WPARAM>(&command), 0);
  tagSocketLinkInfo gone = Link("10.0.0.23", 1260, "Studio 4");
  gone.guidDevice = qvtest::GuidOf("6f7e8d9c-0b1a-4c3d-8e2f-1a2b3c4d5e6f");
  gone.addr.sin_port = htons(40377);
  window.NoteLinkEvent({LinkInfoKind::kProbeFailed, gone});
  // Two parallel arrays: the name and the GUID at the same index belong to one station. The GUIDs
  // travel in the first parameter and the names in the second, so swapping them would swap the two
  // in the note.
  const CStringArray names = {"Studio 4"}, guids = {"6f7e8d9c-0b1a-4c3d-8e2f-1a2b3c4d5e6f"};
  window.NoteHubMessage(WM_QVEL_DEAD_STATIONS, reinterpret_cast<WPARAM>(&guids),
                        reinterpret_cast<LPARAM>(&names));
  for (const char* button : {"show-server-info", "settings", "probe", "restart", "send-test"})
    EXPECT_NE(window.findChild<QPushButton*>(button), nullptr) << button;
  EXPECT_EQ(window.findChild<QComboBox*>("stations")->count(), 2);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("qvhub: Server 10.0.0.1:5000"));
  EXPECT_EQ(window.findChild<QLabel*>("link-status")->text(),
            QStringLiteral("Server 10.0.0.1:5000 \u00b7 Link status: 3 (listening) \u00b7 2 "
                           "stations linked"));
  const auto* list = window.findChild<QListWidget*>("notifications");
  ASSERT_EQ(list->count(), 5);
  // Each note begins with the time of day, which varies from run to run, so only the end is
  // compared.
  EXPECT_TRUE(list->item(0)->text().endsWith(QStringLiteral(
      "registered: Tapewright (a1111111-b222-c333-d444-e55555555555) from 10.0.0.7:40112, "
      "socket 1234")));
  EXPECT_TRUE(list->item(2)->text().endsWith(QStringLiteral(
      "from station Tapewright (a1111111-b222-c333-d444-e55555555555): command 100, task "
      "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9")));
  EXPECT_TRUE(list->item(3)->text().contains(
      QStringLiteral("dead (the probe could not reach it): Studio 4")));
  EXPECT_TRUE(list->item(4)->text().endsWith(
      QStringLiteral("the probe removed Studio 4 (6f7e8d9c-0b1a-4c3d-8e2f-1a2b3c4d5e6f)")));
  // One family throughout: the window's, its dialogs' and its message boxes'.
  EXPECT_EQ(window.font().family(),
            qt_views::DialogFont(*ns_QVCommCtrl::FindDialogTemplate(25503)).family());
  // Goes through nested children as well, so one widget with a font of its own is enough to fail
  // and is named in the message.
  for (const QWidget* child : window.findChildren<QWidget*>())
    EXPECT_EQ(child->font().family(), window.font().family()) << child->objectName().toStdString();
  // The window takes the size its layout asks for, so the picture follows the content and not a
  // default size.
  window.resize(window.sizeHint());
  Shoot(&window, "operator_window");
}

}  // namespace
