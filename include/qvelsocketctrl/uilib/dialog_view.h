// The view seam: a renderer (the Qt Widgets view, a test) follows a dialog's state through these
// calls. Headless, no view is installed and nothing is drawn.
// A view belongs to its dialog and is called on the dialog's owner thread, with no library lock
// held, so it may call the dialog back (to press a button or set a text the user typed).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <functional>
#include <memory>
#include <string>

#include <qvelsocketctrl/uilib/dialog_state.h>

namespace ns_QVCommCtrl {

class CQVDialog;

class QVEL_EXPORT DialogView {
 public:
  virtual ~DialogView() = default;

  // The dialog window exists with these controls (before OnInitDialog runs).
  virtual void OnCreated(const DialogState& /*state*/) {}
  // The window is being destroyed; no call follows.
  virtual void OnDestroyed() {}
  virtual void OnShown(bool /*visible*/) {}
  virtual void OnTopMostChanged(bool /*topmost*/) {}
  virtual void OnCaptionChanged(const std::string& /*caption*/) {}
  virtual void OnControlTextChanged(int /*id*/, const std::string& /*text*/) {}
  // A control was created at run time (an address field over its placeholder, same id).
  virtual void OnControlCreated(const ControlState& /*control*/) {}
  virtual void OnListReset(int /*id*/) {}
  virtual void OnListLineAdded(int /*id*/, int /*index*/, const std::string& /*text*/) {}
  virtual void OnListLineDeleted(int /*id*/, int /*index*/) {}
  // index is LB_ERR when the selection was cleared.
  virtual void OnListSelectionChanged(int /*id*/, int /*index*/) {}
  // EndDialog was called with result; a modal run ends now.
  virtual void OnEnded(int /*result*/) {}
};

// Makes the view of a dialog whose window is being created; may return null (no view).
using DialogViewFactory = std::function<std::unique_ptr<DialogView>(CQVDialog& dialog)>;

// Installs the process's view factory and returns the one it replaces; empty: headless.
// Dialogs created afterwards get views from it. Safe to call from any thread.
QVEL_EXPORT DialogViewFactory SetDialogViewFactory(DialogViewFactory factory);

}  // namespace ns_QVCommCtrl
