// QtViews: shows the process's dialogs and message boxes as Qt Widgets windows for as long as it
// lives: dialogs created on the GUI thread get a Qt view, modal runs get the Qt driver, message
// boxes the Qt sink, and the GUI thread's platform messages are handled from Qt's event loop.
// What was installed before serves everything else (dialogs of other threads) and comes back
// when it goes.
// Create and destroy on the GUI thread, while its QApplication exists; at most one at a time.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include <qvelsocketctrl/uilib/dialog_driver.h>
#include <qvelsocketctrl/uilib/dialog_view.h>
#include <qvelsocketctrl/uilib/messagebox.h>
#include "uilib/qt/platform_loop.h"

namespace qt_views {

class QtViews {
 public:
  struct Options {
    QWidget* dialogParent = nullptr;         // the window the dialogs and boxes stay above
    ns_QVCommCtrl::MessageBoxSink alsoTell;  // also handed every box (a host that prints them)
  };

  QtViews();
  explicit QtViews(Options options);
  ~QtViews();
  QtViews(const QtViews&) = delete;
  QtViews& operator=(const QtViews&) = delete;

  // The window that dialogs created from now on stay above.
  void SetDialogParent(QWidget* parent);

 private:
  struct Shared {
    QPointer<QWidget> dialogParent;
  };
  const std::shared_ptr<Shared> shared_;
  PlatformLoopBridge bridge_;
  ns_QVCommCtrl::DialogViewFactory previous_factory_;
  std::shared_ptr<ns_QVCommCtrl::DialogDriver> previous_driver_;
  ns_QVCommCtrl::MessageBoxSink previous_sink_;
};

}  // namespace qt_views
