// Helpers of the Qt view tests: the widgets of a dialog, running the Qt loop until something
// holds, and work scheduled to run inside a nested loop (a modal dialog's).
// Only on the GUI thread (the test's main thread).
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QtTest/QTest>
#include <chrono>
#include <functional>

#include <qvelsocketctrl/uilib/dialog.h>
#include "uilib/qt/dialog_view.h"

namespace qvqttest {

// The window of a dialog's Qt view, or null.
inline QDialog* WindowOf(const ns_QVCommCtrl::CQVDialog& dialog) {
  qt_views::QtDialogView* view = qt_views::QtDialogView::Of(dialog);
  return view != nullptr ? view->Window() : nullptr;
}

// The widget of control id in the dialog's view, as the given widget class, or null.
template <class Widget>
Widget* ControlOf(const ns_QVCommCtrl::CQVDialog& dialog, int id) {
  qt_views::QtDialogView* view = qt_views::QtDialogView::Of(dialog);
  return view != nullptr ? qobject_cast<Widget*>(view->Control(id)) : nullptr;
}

// The widget of control id in a dialog window, as the given widget class, or null.
template <class Widget>
Widget* ControlIn(const QWidget* window, int id) {
  return window != nullptr ? window->findChild<Widget*>(QStringLiteral("control-%1").arg(id))
                           : nullptr;
}

// The dialog window of the modal run under way, or null.
inline QDialog* ModalWindow() {
  return qobject_cast<QDialog*>(QApplication::activeModalWidget());
}

// Runs the Qt loop (the platform's messages included) until pred holds or the time passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return QTest::qWaitFor(pred, static_cast<int>(timeout.count()));
}

// Runs work from the Qt loop as soon as it turns (inside a nested loop that is running then).
inline void RunSoon(std::function<void()> work) {
  QTimer::singleShot(0, qApp, std::move(work));
}

}  // namespace qvqttest
