// QtDialogDriver: runs a modal dialog that has a Qt view in a nested event loop until the dialog
// ends. The loop handles every event, the platform loop's descriptor among them, so the hub's
// socket events and messages keep flowing while the dialog is open. A dialog without a Qt view
// (one owned by another thread) goes to the fallback driver, or is cancelled without one.
// RunModal on the dialog's owner thread; construction on any thread.
#pragma once

#include <memory>

#include <qvelsocketctrl/uilib/dialog_driver.h>

namespace qt_views {

class QtDialogDriver : public ns_QVCommCtrl::DialogDriver {
 public:
  explicit QtDialogDriver(std::shared_ptr<ns_QVCommCtrl::DialogDriver> fallback = nullptr)
      : fallback_(std::move(fallback)) {}

  void RunModal(ns_QVCommCtrl::CQVDialog& dialog) override;

 private:
  const std::shared_ptr<ns_QVCommCtrl::DialogDriver> fallback_;
};

}  // namespace qt_views
