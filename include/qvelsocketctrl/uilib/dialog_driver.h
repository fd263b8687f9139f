// The dialog driver: what runs a modal dialog to its end. Headless hosts and tests install one
// that answers a dialog by setting its controls' texts and pressing its buttons; the Qt view
// installs one that shows the dialog and runs an event loop until it ends.
// Installation is safe from any thread; RunModal is called on the dialog's owner thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qvelsocketctrl/uilib/ui_types.h>

namespace ns_QVCommCtrl {

class CQVDialog;

class QVEL_EXPORT DialogDriver {
 public:
  virtual ~DialogDriver() = default;
  // Runs dialog (created, initialised and shown) until it ends, normally by pressing its OK or
  // Cancel button (CQVDialog::ClickButton). Returning before it has ended cancels it.
  virtual void RunModal(CQVDialog& dialog) = 0;
};

// Installs the driver for every thread that has none of its own; returns the one it replaces.
QVEL_EXPORT std::shared_ptr<DialogDriver> SetDialogDriver(std::shared_ptr<DialogDriver> driver);
// Installs the driver for the calling thread only (it wins over the process's); returns the
// one it replaces.
QVEL_EXPORT std::shared_ptr<DialogDriver> SetThreadDialogDriver(
    std::shared_ptr<DialogDriver> driver);
// The driver DoModal uses on the calling thread: its own, else the process's, else null.
QVEL_EXPORT std::shared_ptr<DialogDriver> CurrentDialogDriver();

// A driver that runs a function.
QVEL_EXPORT std::shared_ptr<DialogDriver> MakeDialogDriver(std::function<void(CQVDialog&)> run);

// A fixed answer: set these control texts (in order), then press the button.
struct QVEL_EXPORT DialogAnswer {
  std::vector<std::pair<int, std::string>> texts;  // control id, text
  int button = IDOK;
};
// A driver that gives every dialog it runs the answer.
QVEL_EXPORT std::shared_ptr<DialogDriver> MakeAnswerDriver(DialogAnswer answer);

// Installs a driver for the calling thread for one scope and restores the previous one.
class QVEL_EXPORT ScopedThreadDialogDriver {
 public:
  explicit ScopedThreadDialogDriver(std::shared_ptr<DialogDriver> driver)
      : previous_(SetThreadDialogDriver(std::move(driver))) {}
  ~ScopedThreadDialogDriver() { SetThreadDialogDriver(std::move(previous_)); }
  ScopedThreadDialogDriver(const ScopedThreadDialogDriver&) = delete;
  ScopedThreadDialogDriver& operator=(const ScopedThreadDialogDriver&) = delete;

 private:
  std::shared_ptr<DialogDriver> previous_;
};

}  // namespace ns_QVCommCtrl
