#include "uilib/qt/dialog_driver.h"

#include <QDialog>
#include <QEventLoop>
#include <QPointer>

#include <qvelsocketctrl/uilib/dialog.h>
#include "uilib/qt/dialog_view.h"

namespace qt_views {

void QtDialogDriver::RunModal(ns_QVCommCtrl::CQVDialog& dialog) {
  QtDialogView* view = QtDialogView::Of(dialog);
  if (view == nullptr || view->Window() == nullptr) {
    if (fallback_) fallback_->RunModal(dialog);
    return;
  }
  if (dialog.HasEnded()) return;

  QEventLoop loop;
  QPointer<QDialog> window = view->Window();
  view->SetEndedHandler([&loop](int) { loop.quit(); });
  // Qt deleting the window (its parent went) or the application quitting ends the run too;
  // DoModal then cancels the dialog.
  const QMetaObject::Connection gone =
      QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
  window->show();
  window->raise();
  window->activateWindow();
  loop.exec();
  QObject::disconnect(gone);
  if (QtDialogView* still = QtDialogView::Of(dialog)) still->SetEndedHandler(nullptr);
}

}  // namespace qt_views
