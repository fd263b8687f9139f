// CQVDialog: a dialog built from its resource template, modeless (Create) or modal (DoModal),
// with data exchange, button commands and the state of its controls.
// The dialog window belongs to the thread that created it; every public operation is safe to
// call from any thread: a call from another thread is sent to the owner thread as a window
// message and waits for it (so the owner must be handling messages). Without a window (before
// Create, after destruction) the state operations fail (FALSE, "", LB_ERR).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/uilib/dialog_state.h>
#include <qvelsocketctrl/uilib/dialog_template.h>
#include <qvelsocketctrl/uilib/ui_types.h>

namespace ns_QVCommCtrl {

class CQVDialog;
class CQVListBox;
class CQVIPAddressCtrl;
class DialogView;

// One pass of data exchange between a dialog's controls and its members.
class QVEL_EXPORT CDataExchange {
 public:
  CDataExchange(CQVDialog* dialog, BOOL saveAndValidate)
      : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}

  CQVDialog* const m_pDlgWnd;
  const BOOL m_bSaveAndValidate;  // TRUE: controls to members; FALSE: members to controls

  // Marks the exchange as failed (a value did not validate); later DDX calls do nothing.
  void Fail() { failed_ = true; }
  bool HasFailed() const { return failed_; }

 private:
  bool failed_ = false;
};

// The text of control id and a string member.
QVEL_EXPORT void DDX_Text(CDataExchange* pDX, int id, std::string& value);
// The text of control id as a decimal integer and an int member. A text that is not a whole
// number in int range fails the exchange and tells the operator in a message box.
QVEL_EXPORT void DDX_Text(CDataExchange* pDX, int id, int& value);
// Binds a list box object to list box control id (once per dialog window).
QVEL_EXPORT void DDX_Control(CDataExchange* pDX, int id, CQVListBox& control);

class QVEL_EXPORT CQVDialog : public CWnd {
 public:
  // The dialog of resource template templateId; parent is the owner of a modal run.
  explicit CQVDialog(UINT templateId, CWnd* parent = nullptr);
  ~CQVDialog() override;

  // Creates the modeless dialog window on the calling thread (hidden unless the template says
  // WS_VISIBLE) and runs OnInitDialog. FALSE when the template is missing or the window exists.
  BOOL Create(CWnd* parent = nullptr);
  // Creates the dialog, runs OnInitDialog, shows it and hands it to the dialog driver of the
  // calling thread; destroys it when it has ended and returns the EndDialog result (IDOK,
  // IDCANCEL). Without a driver the dialog is cancelled (a line on stderr says so); -1 when it
  // cannot be created. Only on a thread that will own the dialog; not while its window exists.
  int DoModal();
  // Ends the dialog with result: a modal run returns it; a modeless dialog is hidden.
  void EndDialog(int result);

  virtual BOOL OnInitDialog();  // base: UpdateData(FALSE); returns TRUE
  virtual void OnOK();          // base: UpdateData(TRUE), then EndDialog(IDOK) if it validated
  virtual void OnCancel();      // base: EndDialog(IDCANCEL)
  // A button was pressed; base routes IDOK to OnOK and IDCANCEL to OnCancel. TRUE if handled.
  virtual BOOL OnCommand(UINT id);
  virtual void DoDataExchange(CDataExchange* pDX);  // base: nothing
  // Runs DoDataExchange: saveAndValidate TRUE moves the controls into the members, FALSE the
  // members into the controls. FALSE when a value did not validate.
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  // Handles the dialog messages; a derived WindowProc must pass what it does not handle here.
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

  // The caption.
  BOOL SetWindowText(const std::string& text);
  std::string GetWindowText() const;
  // The text of control id; FALSE / "" when there is no such control.
  BOOL SetDlgItemText(int id, const std::string& text);
  std::string GetDlgItemText(int id) const;
  // The rectangle of control id in dialog units, client coordinates.
  BOOL GetDlgItemRect(int id, CRect* rect) const;
  // SW_SHOW or SW_HIDE; returns whether it was visible before.
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const;
  // Moves, sizes (dialog units) and places the window in the z-order (&wndTopMost keeps it
  // above the others) as the SWP_* flags allow.
  BOOL SetWindowPos(const WindowZOrder* insertAfter, int x, int y, int cx, int cy, UINT flags);
  BOOL IsTopMost() const;
  // Presses button id as the operator would: runs the command through WindowProc (WM_COMMAND,
  // BN_CLICKED). FALSE when there is no such button or it is hidden or disabled.
  BOOL ClickButton(int id);

  UINT GetTemplateId() const { return template_id_; }
  // A copy of the dialog's state; empty (templateId 0) without a window.
  DialogState GetState() const;
  // Whether a modal run is under way (DoModal has not returned).
  bool IsModal() const { return modal_.load(); }
  // Whether EndDialog has been called since the window was created (a modal driver that runs
  // an event loop stops when this turns true; DialogView::OnEnded tells the moment).
  bool HasEnded() const;

 private:
  friend class CQVListBox;
  friend class CQVIPAddressCtrl;

  // The window message that carries a call from another thread; wParam names a pending call.
  static constexpr UINT kRunOnOwnerMessage = 0xBF40;

  BOOL CreateDialogWindow(CWnd* parent);
  void OnWindowDestroyed();
  void RunPendingCall(WPARAM callId);

  // Runs work on the owner thread: directly when called there, else sent to the window. False
  // when there is no window (or it went away before the call ran).
  bool RunOnOwner(const std::function<void()>& work) const;
  template <class Result, class Work>
  Result OnOwner(Result failure, Work&& work) const {
    Result result = failure;
    RunOnOwner([&] { result = work(); });
    return result;
  }

  // Owner-thread parts of the public operations and of the controls' operations.
  BOOL DoSetItemText(int id, const std::string& text);
  int ListReset(int id);
  int ListAdd(int id, const std::string& text);
  int ListDelete(int id, int index);
  int ListCount(int id) const;
  int ListGetSelection(int id) const;
  int ListSetSelection(int id, int index);
  int ListGetText(int id, int index, std::string& text) const;
  bool IsListBox(int id) const;
  BOOL CreateControl(const ControlState& control);

  // Set once at construction.
  const UINT template_id_;
  CWnd* const initial_parent_;

  // Published by the owner thread when the window exists (0 otherwise); read by any thread.
  std::atomic<HWND> window_{0};
  std::atomic<std::thread::id> owner_thread_{};
  std::atomic<bool> modal_{false};

  // Owner thread only (while the window exists; the creating thread before).
  DialogState state_;
  std::unique_ptr<DialogView> view_;
  bool ended_ = false;
  int end_result_ = IDCANCEL;

  // Calls from other threads waiting for the owner: the owner runs only a call listed here.
  mutable Mutex calls_mutex_;
  mutable std::map<WPARAM, const std::function<void()>*> pending_calls_ GUARDED_BY(calls_mutex_);
  mutable WPARAM next_call_id_ GUARDED_BY(calls_mutex_) = 0;
};

}  // namespace ns_QVCommCtrl
