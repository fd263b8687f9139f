/*
 * Swaps three process-wide hooks (view factory, dialog driver, message box sink) for Qt ones in
 * the constructor and puts the former ones back in the destructor. The hooks hold the shared state
 * by shared_ptr, so a copy of one that outlives this object still reads a valid parent pointer,
 * which turns null when that window is deleted.
 */
#include "uilib/qt/qt_views.h"

#include <QCoreApplication>
#include <QThread>

#include "uilib/qt/dialog_driver.h"
#include "uilib/qt/dialog_view.h"
#include "uilib/qt/message_box.h"

namespace qt_views {

QtViews::QtViews() : QtViews(Options{}) {}

QtViews::QtViews(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->dialogParent = options.dialogParent;
  std::shared_ptr<Shared> shared = shared_;

  // The factory in force before serves the dialogs of other threads (widgets live on one).
  auto previous_factory = std::make_shared<ns_QVCommCtrl::DialogViewFactory>();
  // The former factory is known only once this call returns, so the lambda captures a slot that is
  // filled just afterwards.
  previous_factory_ = ns_QVCommCtrl::SetDialogViewFactory(
      [shared, previous_factory](
          ns_QVCommCtrl::CQVDialog& dialog) -> std::unique_ptr<ns_QVCommCtrl::DialogView> {
        const QCoreApplication* app = QCoreApplication::instance();
        if (app != nullptr && QThread::currentThread() == app->thread())
          return std::make_unique<QtDialogView>(dialog, shared->dialogParent.data());
        return *previous_factory ? (*previous_factory)(dialog) : nullptr;
      });
  *previous_factory = previous_factory_;

  // Installed for every thread: the driver itself hands dialogs without a Qt view on.
  std::shared_ptr<ns_QVCommCtrl::DialogDriver> fallback = ns_QVCommCtrl::SetDialogDriver(nullptr);
  // Kept for the destructor as well as handed to the Qt driver as its fallback.
  previous_driver_ = fallback;
  ns_QVCommCtrl::SetDialogDriver(std::make_shared<QtDialogDriver>(fallback));

  previous_sink_ = ns_QVCommCtrl::SetMessageBoxSink(nullptr);
  ns_QVCommCtrl::SetMessageBoxSink(MakeQtMessageBoxSink(
      [shared] { return shared->dialogParent.data(); }, std::move(options.alsoTell)));
}

QtViews::~QtViews() {
  ns_QVCommCtrl::SetMessageBoxSink(std::move(previous_sink_));
  ns_QVCommCtrl::SetDialogDriver(std::move(previous_driver_));
  ns_QVCommCtrl::SetDialogViewFactory(std::move(previous_factory_));
}

void QtViews::SetDialogParent(QWidget* parent) {
  // Message boxes follow too, since their sink reads this pointer each time it makes a box.
  shared_->dialogParent = parent;
}

}  // namespace qt_views
