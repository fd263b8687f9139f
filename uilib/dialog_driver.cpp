#include <qvelsocketctrl/uilib/dialog_driver.h>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/uilib/dialog.h>

namespace ns_QVCommCtrl {
namespace {

Mutex process_driver_mutex;
std::shared_ptr<DialogDriver> process_driver GUARDED_BY(process_driver_mutex);
thread_local std::shared_ptr<DialogDriver> thread_driver;

class FunctionDialogDriver : public DialogDriver {
 public:
  explicit FunctionDialogDriver(std::function<void(CQVDialog&)> run) : run_(std::move(run)) {}
  void RunModal(CQVDialog& dialog) override {
    // Calling an empty std::function would throw, so an empty one just returns.
    if (run_) run_(dialog);
  }

 private:
  const std::function<void(CQVDialog&)> run_;
};

}  // namespace

std::shared_ptr<DialogDriver> SetDialogDriver(std::shared_ptr<DialogDriver> driver) {
  MutexLock lock(process_driver_mutex);
  return std::exchange(process_driver, std::move(driver));
}

std::shared_ptr<DialogDriver> SetThreadDialogDriver(std::shared_ptr<DialogDriver> driver) {
  return std::exchange(thread_driver, std::move(driver));
}

std::shared_ptr<DialogDriver> CurrentDialogDriver() {
  if (thread_driver) return thread_driver;
  MutexLock lock(process_driver_mutex);
  // The copy is made under the lock and shares ownership, so another thread may replace the slot
  // while this driver runs.
  return process_driver;
}

std::shared_ptr<DialogDriver> MakeDialogDriver(std::function<void(CQVDialog&)> run) {
  return std::make_shared<FunctionDialogDriver>(std::move(run));
}

std::shared_ptr<DialogDriver> MakeAnswerDriver(DialogAnswer answer) {
  return MakeDialogDriver([answer = std::move(answer)](CQVDialog& dialog) {
    // Texts go in before the click, because the click may end the dialog.
    for (const auto& [id, text] : answer.texts)
      dialog.SetDlgItemText(id, text);
    dialog.ClickButton(answer.button);
  });
}

}  // namespace ns_QVCommCtrl
