/*
 * Builds a QMessageBox from a request and shows it in one of two ways: blocking when called on the
 * application's thread, queued to that thread otherwise. The answer is IDOK however the box was
 * closed, and also when no application exists and no box is shown.
 */
#include "uilib/qt/message_box.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "uilib/qt/dialog_units.h"

namespace qt_views {
namespace {

QString BoxText(const std::string& text) {
  QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  value.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return value;
}

QMessageBox* MakeBox(const ns_QVCommCtrl::MessageBoxRequest& request, QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, BoxText(request.caption), BoxText(request.text),
                              QMessageBox::Ok, parent);
  box->setObjectName(QStringLiteral("qv-message-box"));
  box->setFont(HubFont());
  box->setTextFormat(Qt::PlainText);
  // A time-out of 0 or less sets no timer. The box is the timer's context object, so deleting it
  // first cancels the call.
  if (request.timeoutMs > 0) {
    QTimer::singleShot(request.timeoutMs, box, [box] { box->done(QMessageBox::Ok); });
  }
  return box;
}

}  // namespace

ns_QVCommCtrl::MessageBoxSink MakeQtMessageBoxSink(BoxParent parent,
                                                   ns_QVCommCtrl::MessageBoxSink also) {
  return [parent, also](const ns_QVCommCtrl::MessageBoxRequest& request) {
    if (also) also(request);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return IDOK;
    if (QThread::currentThread() == app->thread()) {
      // On the heap: the parent may take the box with it while it is open.
      QPointer<QMessageBox> box = MakeBox(request, parent ? parent() : nullptr);
      box->exec();
      // exec() may return with the box already deleted; the QPointer is then null and the delete
      // does nothing.
      delete box.data();
      return IDOK;
    }
    // The lambda copies parent and request, because the caller has returned by the time it runs.
    QMetaObject::invokeMethod(
        app,
        [parent, request] {
          QMessageBox* box = MakeBox(request, parent ? parent() : nullptr);
          QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
          box->show();
        },
        Qt::QueuedConnection);
    return IDOK;
  };
}

}  // namespace qt_views
