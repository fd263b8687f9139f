// The Qt view of a dialog: the controls where the templates put them, state changes shown,
// the operator's actions passed back, list box calls from another thread reaching the widgets,
// a modal run that keeps socket events and messages flowing, message boxes that close by
// themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <thread>

#include <qvelsocketctrl/platform/window.h>
#include "platform/socket.h"
#include "tests/qt/qt_test_support.h"
#include "tests/support/test_net.h"
#include "uilib/qt/qt_views.h"
#include "uilib/uilib.h"

namespace {

using namespace ns_QVCommCtrl;
using qvqttest::ControlOf;
using qvqttest::WaitFor;
using qvqttest::WindowOf;

// A dialog that records the commands it receives.
class RecordingDialog : public CQVDialog {
 public:
  explicit RecordingDialog(UINT templateId) : CQVDialog(templateId, nullptr) {}
  // The id is recorded before the base class acts on it, so a command that ends the dialog is in
  // the list too. The base call has to stay: the tests below count on it to hide or end the
  // dialog.
  BOOL OnCommand(UINT id) override {
    commands.push_back(id);
    return CQVDialog::OnCommand(id);
  }
  std::vector<UINT> commands;
};

// The fixture's QtViews is built before a test body runs and destroyed after the body's own
// dialogs. The last test is a plain TEST because it needs a QtViews that goes away in the middle
// of the body.
struct QtViewTest : testing::Test {
  qt_views::QtViews views;
};

// The widget class that stands for each kind of control.
bool HasWidgetOfKind(QWidget* widget, ControlKind kind) {
  switch (kind) {
    case ControlKind::kPushButton:
    case ControlKind::kDefPushButton:
      return qobject_cast<QPushButton*>(widget) != nullptr;
    case ControlKind::kLabel:
      return qobject_cast<QLabel*>(widget) != nullptr;
    case ControlKind::kEdit:
    case ControlKind::kIPAddress:
      return qobject_cast<QLineEdit*>(widget) != nullptr;
    case ControlKind::kListBox:
      return qobject_cast<QListWidget*>(widget) != nullptr;
    case ControlKind::kFrame:
      // QLabel derives from QFrame, so the first cast alone would also accept a label; the second
      // one rules it out.
      return qobject_cast<QFrame*>(widget) != nullptr && qobject_cast<QLabel*>(widget) == nullptr;
  }
  return false;
}

TEST_F(QtViewTest, EveryControlIsWhereItsTemplatePutsIt) {
  for (const int templateId : {25500, 25503, 25504}) {
    SCOPED_TRACE(templateId);
    const DialogTemplate* dialogTemplate = FindDialogTemplate(templateId);
    ASSERT_NE(dialogTemplate, nullptr);
    RecordingDialog dialog(static_cast<UINT>(templateId));
    ASSERT_TRUE(dialog.Create());
    QDialog* window = WindowOf(dialog);
    ASSERT_NE(window, nullptr);
    const qt_views::DialogBaseUnits units = qt_views::QtDialogView::Of(dialog)->BaseUnits();
    const qt_views::DialogBaseUnits expected =
        qt_views::BaseUnitsOf(qt_views::DialogFont(*dialogTemplate));
    EXPECT_EQ(units.x, expected.x);
    EXPECT_EQ(units.y, expected.y);
    EXPECT_EQ(window->font().pointSize(), dialogTemplate->fontPoints);
    EXPECT_EQ(window->size(),
              qt_views::ToPixels(dialogTemplate->width, dialogTemplate->height, units));
    EXPECT_FALSE(window->isVisible());  // none of the templates is visible when created

    for (const ControlTemplate& control : dialogTemplate->controls) {
      SCOPED_TRACE(control.id);
      QWidget* widget = qt_views::QtDialogView::Of(dialog)->Control(control.id);
      ASSERT_NE(widget, nullptr);
      EXPECT_EQ(widget->parentWidget(), window);
      EXPECT_TRUE(HasWidgetOfKind(widget, control.kind));
      EXPECT_EQ(widget->geometry(), qt_views::ToPixels(control.rect, units));
      // The window is hidden at this point, so isVisible would be false for each control whatever
      // its style. isVisibleTo(window) tells whether the control would show once the window does,
      // which is what WS_VISIBLE decides.
      EXPECT_EQ(widget->isVisibleTo(window), (control.style & WS_VISIBLE) != 0);
      EXPECT_EQ(widget->isEnabled(), (control.style & WS_DISABLED) == 0);
      if (auto* button = qobject_cast<QPushButton*>(widget)) {
        EXPECT_EQ(button->text().toStdString(), control.text);
        EXPECT_EQ(button->isDefault(), control.kind == ControlKind::kDefPushButton);
      }
      if (auto* label = qobject_cast<QLabel*>(widget)) {
        EXPECT_EQ(label->text().toStdString(), control.text);
      }
    }
  }
}

TEST_F(QtViewTest, TheWidgetsFollowTheDialogsState) {
  RecordingDialog dialog(25500);
  ASSERT_TRUE(dialog.Create());
  QDialog* window = WindowOf(dialog);
  ASSERT_NE(window, nullptr);

  dialog.SetWindowText("Server address");
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Server address"));
  dialog.SetDlgItemText(25502, "Local IP");
  EXPECT_EQ(ControlOf<QLabel>(dialog, 25502)->text(), QStringLiteral("Local IP"));

  // A label too narrow for its text gets the room it needs: the field beside it (and what is
  // right of it) moves right and the window widens, a gap kept between them.
  auto* label = ControlOf<QLabel>(dialog, 25502);
  auto* address = ControlOf<QLineEdit>(dialog, 25501);
  // Taken while the label reads "Local IP", these rectangles serve twice: the shift caused by the
  // long text is measured from them, and the short text "IP" must bring them back exactly.
  const QRect base = label->geometry();
  const QRect field_base = address->geometry();
  const QSize window_base = window->size();
  const QString wide = QStringLiteral("A label text much wider than its rectangle");
  dialog.SetDlgItemText(25502, wide.toStdString());
  // The label becomes one pixel wider than the text's advance, and the gap is one horizontal base
  // unit. With a label at 10, a needed width of 250 and a base unit of 7, the field would start at
  // 10 + 250 + 7 = 267.
  const int needed = label->fontMetrics().horizontalAdvance(wide) + 1;
  const int gap = qt_views::QtDialogView::Of(dialog)->BaseUnits().x;
  EXPECT_EQ(label->geometry(), QRect(base.topLeft(), QSize(needed, base.height())));
  EXPECT_EQ(address->geometry().left(), base.left() + needed + gap);
  EXPECT_EQ(address->geometry().size(), field_base.size());
  // The window grows by the distance the field moved, not by the label's growth: a field going
  // from 100 to 267 makes the window 167 wider.
  EXPECT_EQ(window->width() - window_base.width(), address->geometry().left() - field_base.left());
  EXPECT_EQ(window->height(), window_base.height());
  dialog.SetDlgItemText(25502, "IP");
  EXPECT_EQ(label->geometry(), base);
  EXPECT_EQ(address->geometry(), field_base);
  EXPECT_EQ(window->size(), window_base);

  dialog.ShowWindow(SW_SHOW);
  EXPECT_TRUE(window->isVisible());
  // Setting the window flags of a visible Qt widget hides it, so the view has to show the window
  // again after adding the stay-on-top hint; the second check below covers that.
  dialog.SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(window->isVisible());

  // The address field replaces its hidden placeholder, in the same place.
  const QRect placeholder = ControlOf<QLineEdit>(dialog, 25501)->geometry();
  CRect rect;
  ASSERT_TRUE(dialog.GetDlgItemRect(25501, &rect));
  CQVIPAddressCtrl field;
  ASSERT_TRUE(field.Create(WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, rect, &dialog, 25501));
  field.SetAddress("127.72.0.5");
  // The edit is looked up afresh because creating the field replaces the widget with this id; the
  // pointer taken near the start of the test must not be used any more.
  auto* edit = ControlOf<QLineEdit>(dialog, 25501);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->geometry(), placeholder);
  EXPECT_TRUE(edit->isVisible());
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_EQ(edit->text(), QStringLiteral("127.72.0.5"));

  dialog.EndDialog(IDCANCEL);  // a modeless dialog that ends is hidden
  EXPECT_FALSE(window->isVisible());

  // The view is gone as soon as DestroyWindow returns, but the QDialog may be deleted later from
  // the event loop. QPointer turns null when its object is destroyed, so the wait can watch for
  // that without touching freed memory.
  QPointer<QDialog> gone = window;
  dialog.DestroyWindow();
  EXPECT_EQ(qt_views::QtDialogView::Of(dialog), nullptr);
  EXPECT_TRUE(WaitFor([&] { return gone.isNull(); }));
}

TEST_F(QtViewTest, TheOperatorsTypingButtonsAndSelectionsReachTheDialog) {
  RecordingDialog settings(25504);
  ASSERT_TRUE(settings.Create());
  settings.ShowWindow(SW_SHOW);
  auto* name = ControlOf<QLineEdit>(settings, 25510);
  ASSERT_NE(name, nullptr);
  QTest::keyClicks(name, "Station 7");
  EXPECT_EQ(settings.GetDlgItemText(25510), "Station 7");
  EXPECT_EQ(name->text(), QStringLiteral("Station 7"));
  QTest::mouseClick(ControlOf<QPushButton>(settings, IDOK), Qt::LeftButton);
  EXPECT_EQ(settings.commands, std::vector<UINT>{IDOK});
  EXPECT_FALSE(WindowOf(settings)->isVisible());

  RecordingDialog info(25503);
  ASSERT_TRUE(info.Create());
  info.ShowWindow(SW_SHOW);
  CQVListBox devices;
  ASSERT_TRUE(devices.Attach(&info, 25102));
  for (const char* line : {"127.72.1.1(Socket:11)", "127.72.1.2(Socket:12)"})
    devices.AddString(line);
  auto* list = ControlOf<QListWidget>(info, 25102);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 2);
  // Taking the focus selects nothing (Qt makes a line current then).
  QApplication::setActiveWindow(WindowOf(info));
  // A widget has the focus only in the active window, hence the activation first; processEvents
  // delivers the pending focus events. The assertion on hasFocus gives the next check its meaning:
  // without the focus, LB_ERR would prove nothing.
  list->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  ASSERT_TRUE(list->hasFocus());
  EXPECT_EQ(devices.GetCurSel(), LB_ERR);
  // visualItemRect is in the coordinates of the viewport, so the click goes to the viewport and
  // not to the list widget itself, whose frame would offset it.
  const QRect row = list->visualItemRect(list->item(1));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(devices.GetCurSel(), 1);
  devices.SetCurSel(0);  // and the other way round
  EXPECT_EQ(list->currentRow(), 0);
  QTest::mouseClick(ControlOf<QPushButton>(info, 25015), Qt::LeftButton);
  EXPECT_EQ(info.commands, std::vector<UINT>{25015u});

  // The close box and Escape are the Cancel command; the modeless dialog hides.
  WindowOf(info)->close();
  EXPECT_EQ(info.commands.back(), static_cast<UINT>(IDCANCEL));
  EXPECT_FALSE(info.IsWindowVisible());
  EXPECT_FALSE(WindowOf(info)->isVisible());
  info.ShowWindow(SW_SHOW);
  QTest::keyClick(WindowOf(info), Qt::Key_Escape);
  // The three are 25015, the Cancel from the close box and the Cancel from Escape, so each way out
  // sends its command once.
  EXPECT_EQ(info.commands.size(), 3u);
  EXPECT_FALSE(info.IsWindowVisible());
}

TEST_F(QtViewTest, ListCallsFromAnotherThreadReachTheWidgets) {
  RecordingDialog info(25503);
  ASSERT_TRUE(info.Create());
  CQVListBox lines, devices;
  ASSERT_TRUE(lines.Attach(&info, 25100));
  ASSERT_TRUE(devices.Attach(&info, 25102));
  // Added on the GUI thread so that the worker's ResetContent has something to remove; if it did
  // nothing, the final count would be 3 instead of 2.
  devices.AddString("stale");

  std::atomic<bool> done{false};
  // The worker's list calls are carried out on the GUI thread while the worker waits for them. The
  // main thread therefore keeps processing events in WaitFor instead of joining straight away,
  // which would leave both threads waiting for each other.
  std::thread worker([&] {
    for (int i = 0; i < 30; ++i)
      lines.AddString("line " + std::to_string(i));
    lines.DeleteString(0);
    devices.ResetContent();
    devices.AddString("127.72.2.1(Socket:21)");
    devices.AddString("127.72.2.2(Socket:22)");
    devices.SetCurSel(1);
    done = true;
  });
  const bool finished = WaitFor([&] { return done.load(); });
  if (!finished) qv::PumpMessages(10000);  // never leave the worker blocked in its send
  // The join comes before the assertion because a failed ASSERT leaves the function, and
  // destroying a thread that is still joinable ends the process.
  worker.join();
  ASSERT_TRUE(finished);

  auto* lineList = ControlOf<QListWidget>(info, 25100);
  auto* deviceList = ControlOf<QListWidget>(info, 25102);
  ASSERT_EQ(lineList->count(), 29);
  EXPECT_EQ(lineList->item(0)->text(), QStringLiteral("line 1"));
  EXPECT_EQ(lineList->item(28)->text(), QStringLiteral("line 29"));
  ASSERT_EQ(deviceList->count(), 2);
  EXPECT_EQ(deviceList->item(1)->text(), QStringLiteral("127.72.2.2(Socket:22)"));
  EXPECT_EQ(deviceList->currentRow(), 1);
}

// A window on the GUI thread that records a posted message and its socket's accept events, and
// whether a modal dialog was open when each arrived.
class EventWindow : public CWnd {
 public:
  static constexpr UINT kPosted = WM_USER + 1;
  static constexpr UINT kSocket = WM_USER + 2;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == kPosted) posted_while_modal = modal != nullptr && modal->IsModal();
    if (msg == kSocket && WSAGETSELECTEVENT(lParam) == FD_ACCEPT) {
      // The test takes a valid accepted socket as the sign that the event came. It waits on this
      // same thread, so it cannot see the socket before the flag below is set as well.
      accepted = net::Accept(static_cast<SOCKET>(wParam), nullptr);
      accepted_while_modal = modal != nullptr && modal->IsModal();
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  const CQVDialog* modal = nullptr;
  SOCKET accepted = INVALID_SOCKET;
  bool posted_while_modal = false;
  bool accepted_while_modal = false;
};

TEST_F(QtViewTest, AModalDialogKeepsSocketEventsAndMessagesFlowing) {
  EventWindow events;
  ASSERT_TRUE(events.CreateEx());
  const SOCKET listener = net::OpenTcp();
  sockaddr_in address{};
  // Port 0 lets the system choose a free port. LocalAddress then writes the chosen port back into
  // address, which the station thread connects to, so that call must come before the dialog opens.
  ASSERT_TRUE(net::ParseAddress(qvtest::Ip("127.72.3.1") + ":0", &address));
  ASSERT_EQ(net::Bind(listener, address), 0);
  ASSERT_EQ(net::Listen(listener, 4), 0);
  ASSERT_EQ(net::LocalAddress(listener, &address), 0);
  ASSERT_EQ(net::SelectEvents(listener, events.GetSafeHwnd(), EventWindow::kSocket, FD_ACCEPT), 0);

  RecordingDialog dialog(25500);
  events.modal = &dialog;
  std::thread station;
  SOCKET client = INVALID_SOCKET;
  bool shown_modal = false;
  // DoModal below blocks this function, so the other half of the test is queued to run inside the
  // modal loop. Starting the station from there means that the dialog is already open when it
  // connects and posts.
  qvqttest::RunSoon([&] {
    QDialog* window = WindowOf(dialog);
    shown_modal = window != nullptr && window->isVisible() && window->isModal();
    station = std::thread([&] {
      client = net::OpenTcp();
      net::Connect(client, address, 5000);
      qv::PostMessage(events.GetSafeHwnd(), EventWindow::kPosted, 0, 0);
    });
    // Press OK once both have been handled inside the modal loop; give up after ten seconds.
    const bool seen =
        WaitFor([&] { return events.accepted != INVALID_SOCKET && events.posted_while_modal; });
    // The button carries the outcome: OK if both arrived, Cancel after the time-out. Either one
    // ends DoModal, so a failure shows up as a wrong result rather than as a hang.
    QTest::mouseClick(ControlOf<QPushButton>(dialog, seen ? IDOK : IDCANCEL), Qt::LeftButton);
  });
  const int result = dialog.DoModal();
  station.join();

  EXPECT_TRUE(shown_modal);
  EXPECT_EQ(result, IDOK);
  EXPECT_TRUE(events.accepted_while_modal);
  EXPECT_TRUE(events.posted_while_modal);
  EXPECT_EQ(WindowOf(dialog), nullptr);  // the view went with the window
  net::Close(events.accepted);
  net::Close(client);
  net::Close(listener);
}

// A window whose first message opens a modal dialog from inside the platform loop, as a hub
// handler does when it shows a box; the second arrives while that dialog is open.
class NestingWindow : public CWnd {
 public:
  static constexpr UINT kOpen = WM_USER + 3;
  static constexpr UINT kLater = WM_USER + 4;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    // DoModal runs inside this message, so WindowProc is still on the stack when kLater arrives
    // and is entered a second time. That needs a modal loop that dispatches platform messages
    // while the outer one is still busy with its own.
    if (msg == kOpen) {
      RecordingDialog dialog(25500);
      modal = &dialog;
      result = dialog.DoModal();
      // Cleared before the dialog goes out of scope, so a kLater that comes afterwards does not
      // look at a destroyed object.
      modal = nullptr;
    }
    if (msg == kLater) later_while_modal = modal != nullptr && modal->IsModal();
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  const CQVDialog* modal = nullptr;
  int result = 0;
  bool later_while_modal = false;
};

TEST_F(QtViewTest, AModalRunInsideAPlatformMessageLetsTheNextMessagesThrough) {
  NestingWindow window;
  ASSERT_TRUE(window.CreateEx());
  ASSERT_TRUE(window.PostMessage(NestingWindow::kOpen));
  std::thread poster;
  // Inside the modal run: post from another thread, then press OK once it has been handled.
  QTimer watcher;
  const auto started = std::chrono::steady_clock::now();
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    QDialog* dialog = qvqttest::ModalWindow();
    if (dialog == nullptr) return;
    // A thread stays joinable after it has finished until it is joined, so later ticks do not post
    // a second kLater.
    if (!poster.joinable())
      poster =
          std::thread([&] { qv::PostMessage(window.GetSafeHwnd(), NestingWindow::kLater, 0, 0); });
    // Ten seconds is less than the fifteen of the outer wait, so Cancel closes a stuck dialog, and
    // lets the nested WindowProc return, before the test stops waiting.
    const bool give_up = std::chrono::steady_clock::now() - started > std::chrono::seconds(10);
    if (window.later_while_modal || give_up) {
      QTest::mouseClick(qvqttest::ControlIn<QPushButton>(dialog, give_up ? IDCANCEL : IDOK),
                        Qt::LeftButton);
    }
  });
  watcher.start(20);
  EXPECT_TRUE(WaitFor([&] { return window.result != 0; }, std::chrono::seconds(15)));
  watcher.stop();
  if (poster.joinable()) poster.join();
  EXPECT_TRUE(window.later_while_modal);
  EXPECT_EQ(window.result, IDOK);
}

// The visible message box with this caption, or null.
QMessageBox* VisibleBox(const QString& caption) {
  // topLevelWidgets also lists hidden windows, so a box that has closed but is not deleted yet has
  // to be skipped by the visibility test.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible() && box->windowTitle() == caption) return box;
  }
  return nullptr;
}

TEST_F(QtViewTest, AMessageBoxClosesByItselfAfterItsTimeOut) {
  QString shown_text;
  qvqttest::RunSoon([&] {
    if (QMessageBox* box = VisibleBox(QStringLiteral("Error"))) shown_text = box->text();
  });
  // Should the box stay, close it (and fail) rather than hang.
  bool had_to_close = false;
  QTimer::singleShot(10000, qApp, [&] {
    if (QMessageBox* box = VisibleBox(QStringLiteral("Error"))) {
      had_to_close = true;
      box->done(QMessageBox::Ok);
    }
  });
  const int result = QVMessageBox("The command could not be sent.\r\nFailure code: -1", nullptr,
                                  "Error", MB_OK, 300);
  EXPECT_EQ(result, IDOK);
  EXPECT_FALSE(had_to_close);
  // The carriage return is dropped on the way: "\r\n" in the request becomes a single "\n" in the
  // box.
  EXPECT_EQ(shown_text, QStringLiteral("The command could not be sent.\nFailure code: -1"));
  EXPECT_EQ(VisibleBox(QStringLiteral("Error")), nullptr);
}

TEST_F(QtViewTest, AMessageBoxFromAWorkerNeverWaitsForTheGuiThread) {
  int result = 0;
  std::thread worker(
      [&] { result = QVMessageBox("from a worker", nullptr, "Worker", MB_OK, 300); });
  // The GUI thread processes no events while it waits here, so the join would never return if the
  // call needed them. IDOK is therefore given before the box is up; it appears once WaitFor lets
  // events run.
  worker.join();  // returned without the GUI thread's help
  EXPECT_EQ(result, IDOK);
  EXPECT_TRUE(WaitFor([] { return VisibleBox(QStringLiteral("Worker")) != nullptr; }));
  EXPECT_EQ(VisibleBox(QStringLiteral("Worker"))->text(), QStringLiteral("from a worker"));
  EXPECT_TRUE(WaitFor([] { return VisibleBox(QStringLiteral("Worker")) == nullptr; }));
}

TEST(QtViews, RestoresWhatWasInstalledBefore) {
  int printed = 0;
  // The comma expression counts the request and then answers IDOK. The lambda refers to the local
  // printed, which is why the sink is reset at the end of the test.
  SetMessageBoxSink([&](const MessageBoxRequest&) { return ++printed, IDOK; });
  {
    int told = 0;
    qt_views::QtViews views(qt_views::QtViews::Options{
        nullptr, [&](const MessageBoxRequest&) { return ++told, IDOK; }});
    std::thread([] { QVMessageBox("told", nullptr, "Told", MB_OK, 100); }).join();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(printed, 0);
    // A dialog of another thread stays headless and goes to the driver installed before (none).
    std::thread([] {
      CQVDialog dialog(25500);
      EXPECT_EQ(dialog.DoModal(), IDCANCEL);
      EXPECT_TRUE(dialog.Create());
      EXPECT_EQ(qt_views::QtDialogView::Of(dialog), nullptr);
    }).join();
    WaitFor([] { return VisibleBox(QStringLiteral("Told")) == nullptr; });
  }
  // The views are gone, so the earlier sink must be in place again: this box is counted in
  // printed, and the dialog created next gets no window.
  QVMessageBox("printed", nullptr, "Printed", MB_OK, 100);
  EXPECT_EQ(printed, 1);
  CQVDialog dialog(25503);
  ASSERT_TRUE(dialog.Create());
  EXPECT_EQ(WindowOf(dialog), nullptr);
  SetMessageBoxSink(nullptr);
}

}  // namespace
