#include <qvelsocketctrl/uilib/dialog.h>

#include <cassert>
#include <charconv>
#include <cstdio>
#include <utility>

#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/uilib/dialog_driver.h>
#include <qvelsocketctrl/uilib/dialog_view.h>
#include <qvelsocketctrl/uilib/listbox.h>
#include <qvelsocketctrl/uilib/messagebox.h>
#include <qvelsocketctrl/uilib/translate.h>

namespace ns_QVCommCtrl {
namespace {

Mutex view_factory_mutex;
DialogViewFactory view_factory GUARDED_BY(view_factory_mutex);

// Returns a copy, so the factory itself is called without the mutex held and may use
// SetDialogViewFactory without deadlock.
DialogViewFactory CurrentViewFactory() {
  MutexLock lock(view_factory_mutex);
  return view_factory;
}

DialogState StateFromTemplate(const DialogTemplate& dialog) {
  DialogState state;
  state.templateId = dialog.id;
  state.caption = dialog.caption;
  state.visible = (dialog.style & WS_VISIBLE) != 0;
  state.windowRect = CRect(0, 0, dialog.width, dialog.height);
  for (const ControlTemplate& control : dialog.controls) {
    ControlState entry;
    entry.id = control.id;
    entry.kind = control.kind;
    entry.rect = control.rect;
    entry.text = control.text;
    entry.style = control.style;
    state.controls.push_back(std::move(entry));
  }
  return state;
}

std::optional<int> ParseInt(std::string_view text) {
  // Held in a named string because digits is a view into it.
  const std::string trimmed = qv::TrimBoth(text);
  std::string_view digits = trimmed;
  // from_chars accepts a leading minus but no plus, so "+42" is cut to "42" first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "12a" stops before the end, 99999999999 is out of int range and an empty text has no digits:
  // each gives no value.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

}  // namespace

DialogViewFactory SetDialogViewFactory(DialogViewFactory factory) {
  MutexLock lock(view_factory_mutex);
  // Hands back the previous factory, so a caller can put it back later.
  return std::exchange(view_factory, std::move(factory));
}

// ---- data exchange

void DDX_Text(CDataExchange* pDX, int id, std::string& value) {
  if (pDX->HasFailed()) return;
  if (pDX->m_bSaveAndValidate)
    value = pDX->m_pDlgWnd->GetDlgItemText(id);
  else
    pDX->m_pDlgWnd->SetDlgItemText(id, value);
}

void DDX_Text(CDataExchange* pDX, int id, int& value) {
  if (pDX->HasFailed()) return;
  if (!pDX->m_bSaveAndValidate) {
    pDX->m_pDlgWnd->SetDlgItemText(id, std::to_string(value));
    return;
  }
  // On a bad text the member keeps its old value, the message box carries the dialog's caption,
  // and Fail makes UpdateData return FALSE.
  if (const std::optional<int> parsed = ParseInt(pDX->m_pDlgWnd->GetDlgItemText(id))) {
    value = *parsed;
    return;
  }
  QVMessageBox(QVTranslate("IDS_QVCOMMCTRL_ENTERINTEGER", 0, 1), nullptr,
               pDX->m_pDlgWnd->GetWindowText(), MB_OK, 0);
  pDX->Fail();
}

void DDX_Control(CDataExchange* pDX, int id, CQVListBox& control) {
  if (pDX->HasFailed()) return;
  // UpdateData may run many times for one window, so a list box already bound to this id is left
  // alone.
  if (control.IsBound() && control.GetDlgCtrlID() == id) return;
  control.Attach(pDX->m_pDlgWnd, id);
}

// ---- construction, creation, the modal run

CQVDialog::CQVDialog(UINT templateId, CWnd* parent)
    : template_id_(templateId), initial_parent_(parent) {}

// Virtual calls in a destructor reach no further than this class, so a derived class that wants to
// handle WM_DESTROY must destroy the window in its own destructor. On a thread other than the
// owner nothing is destroyed here.
CQVDialog::~CQVDialog() {
  // Destroy here, while WindowProc is still this class's, so the view hears of it.
  if (window_.load() != 0 && owner_thread_.load() == std::this_thread::get_id()) DestroyWindow();
}

BOOL CQVDialog::CreateDialogWindow(CWnd* parent) {
  if (window_.load() != 0) return FALSE;
  const DialogTemplate* dialog = FindDialogTemplate(static_cast<int>(template_id_));
  if (dialog == nullptr) {
    std::fprintf(stderr, "qvelsocketctrl: no dialog template %u\n", template_id_);
    return FALSE;
  }
  state_ = StateFromTemplate(*dialog);
  ended_ = false;
  end_result_ = IDCANCEL;
  // Stored before window_ is published: RunOnOwner reads window_ first, so a thread that sees a
  // window also sees the right owner.
  owner_thread_.store(std::this_thread::get_id());
  if (!CreateEx(parent)) return FALSE;
  // Until this store the state operations fail for lack of a window, so it must precede the view
  // and OnInitDialog, which may use them.
  window_.store(GetSafeHwnd());
  if (DialogViewFactory factory = CurrentViewFactory()) view_ = factory(*this);
  // The view starts from the plain template state; what OnInitDialog changes afterwards reaches it
  // as separate notices.
  if (view_) view_->OnCreated(state_);
  // Sent as a message, so a derived WindowProc sees it too. The handler's result is not used.
  qv::SendMessage(window_.load(), WM_INITDIALOG, 0, 0);
  return TRUE;
}

BOOL CQVDialog::Create(CWnd* parent) {
  return CreateDialogWindow(parent != nullptr ? parent : initial_parent_);
}

int CQVDialog::DoModal() {
  if (window_.load() != 0) return -1;
  // Set before creation so that IsModal is already true in the view factory and in OnInitDialog.
  modal_.store(true);
  if (!CreateDialogWindow(initial_parent_)) {
    modal_.store(false);
    return -1;
  }
  // OnInitDialog may already have called EndDialog; then the dialog is neither shown nor driven,
  // and its result is returned.
  if (!ended_) {
    ShowWindow(SW_SHOW);
    // The shared_ptr keeps the driver alive for the whole run, even if another is installed
    // meanwhile.
    if (std::shared_ptr<DialogDriver> driver = CurrentDialogDriver()) {
      driver->RunModal(*this);
    } else {
      std::fprintf(stderr,
                   "qvelsocketctrl: dialog %u \"%s\" needs an answer but no dialog driver is "
                   "installed: cancelled\n",
                   template_id_, state_.caption.c_str());
    }
  }
  // Covers a driver that returns without ending the dialog, and the run without a driver. If the
  // window is already gone EndDialog does nothing, but end_result_ still holds the IDCANCEL set at
  // creation.
  if (!ended_) EndDialog(IDCANCEL);
  const int result = end_result_;
  if (window_.load() != 0) DestroyWindow();
  modal_.store(false);
  return result;
}

void CQVDialog::EndDialog(int result) {
  // Only marks and hides: the window lives on until DoModal or its owner destroys it. A second
  // call replaces the result.
  RunOnOwner([&] {
    ended_ = true;
    end_result_ = result;
    if (view_) view_->OnEnded(result);
    if (state_.visible) {
      state_.visible = false;
      if (view_) view_->OnShown(false);
    }
  });
}

void CQVDialog::OnWindowDestroyed() {
  // With view_ emptied first, changes made during OnDestroyed are not reported back to the dying
  // view. The window and state are cleared afterwards, so the view can still read them. ended_ and
  // end_result_ stay as they are for DoModal.
  std::unique_ptr<DialogView> view = std::move(view_);
  if (view) view->OnDestroyed();
  window_.store(0);
  state_ = DialogState{};
}

// ---- virtual handlers

BOOL CQVDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CQVDialog::OnOK() {
  // A value that does not validate leaves the dialog open for correction.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CQVDialog::OnCancel() {
  EndDialog(IDCANCEL);
}

BOOL CQVDialog::OnCommand(UINT id) {
  if (id == IDOK) {
    OnOK();
    return TRUE;
  }
  if (id == IDCANCEL) {
    OnCancel();
    return TRUE;
  }
  return FALSE;
}

void CQVDialog::DoDataExchange(CDataExchange* /*pDX*/) {}

BOOL CQVDialog::UpdateData(BOOL saveAndValidate) {
  CDataExchange exchange(this, saveAndValidate);
  DoDataExchange(&exchange);
  return exchange.HasFailed() ? FALSE : TRUE;
}

LRESULT CQVDialog::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      return 0;
    case WM_INITDIALOG:
      return OnInitDialog();
    case WM_COMMAND:
      // The low word is the control id and the high word the notification. A handled command
      // answers 0, an unhandled one 1.
      if (HIWORD(wParam) == BN_CLICKED) return OnCommand(LOWORD(wParam)) ? 0 : 1;
      break;
    case WM_CLOSE:
      // The window's close box: the Cancel command, as a dialog's default handling does.
      OnCommand(IDCANCEL);
      return 0;
    case WM_DESTROY:
      OnWindowDestroyed();
      return 0;
    case kRunOnOwnerMessage:
      RunPendingCall(wParam);
      return 1;
    default:
      break;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

// ---- calls from other threads

bool CQVDialog::RunOnOwner(const std::function<void()>& work) const {
  const HWND window = window_.load();
  if (window == 0) return false;
  if (owner_thread_.load() == std::this_thread::get_id()) {
    work();
    return true;
  }
  // Set only by the wrapped call, so it stays false when the message never reached the owner.
  bool ran = false;
  const std::function<void()> call = [&] {
    work();
    ran = true;
  };
  WPARAM call_id = 0;
  {
    MutexLock lock(calls_mutex_);
    // The message carries a number, not a pointer: a message with an unlisted number finds no
    // entry and runs nothing.
    call_id = ++next_call_id_;
    pending_calls_.emplace(call_id, &call);
  }
  // Sent with the mutex released, because the owner takes the same mutex in RunPendingCall;
  // holding it here would deadlock both threads.
  qv::SendMessage(window, kRunOnOwnerMessage, call_id, 0);
  {
    MutexLock lock(calls_mutex_);
    pending_calls_.erase(call_id);  // not run: the window went away first
  }
  return ran;
}

void CQVDialog::RunPendingCall(WPARAM callId) {
  const std::function<void()>* call = nullptr;
  {
    MutexLock lock(calls_mutex_);
    const auto found = pending_calls_.find(callId);
    if (found == pending_calls_.end()) return;  // not one of ours, or already run
    call = found->second;
    // Removed before it runs, so a number runs at most once. The call itself runs outside the
    // lock, since it may take long or lead to further calls, and its target stays alive because
    // the sender is still waiting.
    pending_calls_.erase(found);
  }
  (*call)();
}

// ---- state operations

BOOL CQVDialog::SetWindowText(const std::string& text) {
  return OnOwner(FALSE, [&] {
    state_.caption = text;
    if (view_) view_->OnCaptionChanged(text);
    return TRUE;
  });
}

std::string CQVDialog::GetWindowText() const {
  return OnOwner(std::string(), [&] { return state_.caption; });
}

// Owner thread only. The state changes before the view is told, so a view that reads back sees the
// new text.
BOOL CQVDialog::DoSetItemText(int id, const std::string& text) {
  ControlState* control = state_.FindControl(id);
  if (control == nullptr) return FALSE;
  control->text = text;
  if (view_) view_->OnControlTextChanged(id, text);
  return TRUE;
}

BOOL CQVDialog::SetDlgItemText(int id, const std::string& text) {
  return OnOwner(FALSE, [&] { return DoSetItemText(id, text); });
}

std::string CQVDialog::GetDlgItemText(int id) const {
  return OnOwner(std::string(), [&] {
    const ControlState* control = state_.FindControl(id);
    return control != nullptr ? control->text : std::string();
  });
}

BOOL CQVDialog::GetDlgItemRect(int id, CRect* rect) const {
  // On any failure *rect is left untouched.
  if (rect == nullptr) return FALSE;
  return OnOwner(FALSE, [&] {
    const ControlState* control = state_.FindControl(id);
    if (control == nullptr) return FALSE;
    *rect = control->rect;
    return TRUE;
  });
}

BOOL CQVDialog::ShowWindow(int command) {
  return OnOwner(FALSE, [&] {
    // The return value is the earlier visibility, not success: FALSE means it was hidden or there
    // is no window.
    const bool was_visible = state_.visible;
    const bool visible = command != SW_HIDE;
    if (visible != was_visible) {
      state_.visible = visible;
      if (view_) view_->OnShown(visible);
    }
    return was_visible ? TRUE : FALSE;
  });
}

BOOL CQVDialog::IsWindowVisible() const {
  return OnOwner(FALSE, [&] { return state_.visible ? TRUE : FALSE; });
}

BOOL CQVDialog::SetWindowPos(const WindowZOrder* insertAfter, int x, int y, int cx, int cy,
                             UINT flags) {
  return OnOwner(FALSE, [&] {
    CRect& rect = state_.windowRect;
    // Moving keeps the size: a 100 by 50 window moved to (10, 20) gets the right edge 110 and the
    // bottom 70. Sizing then keeps that corner, and a negative width or height leaves the size
    // alone.
    if (!(flags & SWP_NOMOVE)) rect = CRect(x, y, x + rect.Width(), y + rect.Height());
    if (!(flags & SWP_NOSIZE) && cx >= 0 && cy >= 0)
      rect = CRect(rect.left, rect.top, rect.left + cx, rect.top + cy);
    // Only the topmost and no-topmost markers change the flag; another position keeps it as it is.
    if (!(flags & SWP_NOZORDER) && insertAfter != nullptr) {
      const bool topmost =
          insertAfter->order == wndTopMost.order
              ? true
              : (insertAfter->order == wndNoTopMost.order ? false : state_.topmost);
      if (topmost != state_.topmost) {
        state_.topmost = topmost;
        if (view_) view_->OnTopMostChanged(topmost);
      }
    }
    if (flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) {
      // With both flags given, showing wins.
      const bool visible = (flags & SWP_SHOWWINDOW) != 0;
      if (visible != state_.visible) {
        state_.visible = visible;
        if (view_) view_->OnShown(visible);
      }
    }
    return TRUE;
  });
}

BOOL CQVDialog::IsTopMost() const {
  return OnOwner(FALSE, [&] { return state_.topmost ? TRUE : FALSE; });
}

BOOL CQVDialog::ClickButton(int id) {
  return OnOwner(FALSE, [&] {
    const ControlState* control = state_.FindControl(id);
    if (control == nullptr || !control->IsButton() || !control->IsVisible() ||
        !control->IsEnabled())
      return FALSE;
    // The virtual WindowProc lets a derived OnCommand handle the press. The command may destroy
    // the window and reset state_, so control must not be used after it. TRUE means pressed, even
    // if no handler took the command.
    WindowProc(WM_COMMAND, MAKELONG(static_cast<WORD>(id), BN_CLICKED), 0);
    return TRUE;
  });
}

bool CQVDialog::HasEnded() const {
  // Also false once the window is gone, so a driver loop should not wait on this alone.
  return OnOwner(false, [&] { return ended_; });
}

DialogState CQVDialog::GetState() const {
  return OnOwner(DialogState{}, [&] { return state_; });
}

// ---- list boxes and created controls (owner thread; see CQVListBox, CQVIPAddressCtrl)

bool CQVDialog::IsListBox(int id) const {
  const ControlState* control = state_.FindControl(id);
  return control != nullptr && control->kind == ControlKind::kListBox;
}

int CQVDialog::ListReset(int id) {
  // The list functions share this check: a missing control or one of another kind answers LB_ERR.
  ControlState* control = state_.FindControl(id);
  if (control == nullptr || control->kind != ControlKind::kListBox) return LB_ERR;
  control->lines.clear();
  control->selection = LB_ERR;
  if (view_) view_->OnListReset(id);
  return 0;
}

int CQVDialog::ListAdd(int id, const std::string& text) {
  ControlState* control = state_.FindControl(id);
  if (control == nullptr || control->kind != ControlKind::kListBox) return LB_ERR;
  control->lines.push_back(text);
  // The index is zero-based: the first line added to an empty list is 0.
  const int index = static_cast<int>(control->lines.size()) - 1;
  if (view_) view_->OnListLineAdded(id, index, text);
  return index;
}

int CQVDialog::ListDelete(int id, int index) {
  ControlState* control = state_.FindControl(id);
  if (control == nullptr || control->kind != ControlKind::kListBox) return LB_ERR;
  if (index < 0 || index >= static_cast<int>(control->lines.size())) return LB_ERR;
  control->lines.erase(control->lines.begin() + index);
  const int old_selection = control->selection;
  if (old_selection == index)
    control->selection = LB_ERR;
  else if (old_selection > index)
    control->selection = old_selection - 1;
  const int new_selection = control->selection;
  // Taken before the view is told, so a view that calls back into the dialog cannot alter the
  // answer.
  const int remaining = static_cast<int>(control->lines.size());
  if (view_) {
    view_->OnListLineDeleted(id, index);
    if (new_selection != old_selection) view_->OnListSelectionChanged(id, new_selection);
  }
  return remaining;
}

int CQVDialog::ListCount(int id) const {
  const ControlState* control = state_.FindControl(id);
  if (control == nullptr || control->kind != ControlKind::kListBox) return LB_ERR;
  return static_cast<int>(control->lines.size());
}

int CQVDialog::ListGetSelection(int id) const {
  const ControlState* control = state_.FindControl(id);
  if (control == nullptr || control->kind != ControlKind::kListBox) return LB_ERR;
  return control->selection;
}

int CQVDialog::ListSetSelection(int id, int index) {
  ControlState* control = state_.FindControl(id);
  if (control == nullptr || control->kind != ControlKind::kListBox) return LB_ERR;
  // -1 is accepted and clears the selection.
  if (index < -1 || index >= static_cast<int>(control->lines.size())) return LB_ERR;
  if (control->selection != index) {
    control->selection = index;
    if (view_) view_->OnListSelectionChanged(id, index);
  }
  return index;  // -1 is LB_ERR, as Win32 answers a cleared selection
}

int CQVDialog::ListGetText(int id, int index, std::string& text) const {
  // Cleared first, so a failed read leaves an empty string. An empty line answers 0, which tells
  // it from LB_ERR.
  text.clear();
  const ControlState* control = state_.FindControl(id);
  if (control == nullptr || control->kind != ControlKind::kListBox) return LB_ERR;
  if (index < 0 || index >= static_cast<int>(control->lines.size())) return LB_ERR;
  text = control->lines[static_cast<std::size_t>(index)];
  return static_cast<int>(text.size());
}

BOOL CQVDialog::CreateControl(const ControlState& control) {
  ControlState* existing = state_.FindControl(control.id);
  // An id holds one control. The same kind again is refused, another kind is replaced in place,
  // and an unknown id is appended, which may move the controls and invalidate pointers from
  // FindControl.
  if (existing != nullptr && existing->kind == control.kind) return FALSE;  // created already
  if (existing != nullptr)
    *existing = control;
  else
    state_.controls.push_back(control);
  if (view_) view_->OnControlCreated(control);
  return TRUE;
}

}  // namespace ns_QVCommCtrl
