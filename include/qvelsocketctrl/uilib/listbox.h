// CQVListBox: a list box control of a dialog (bound with DDX_Control), lines in the order they
// were added, single selection.
// Safe to call from any thread: the calls are window operations of the dialog and are sent to
// its owner thread. Unbound, or without the dialog window, every call fails with LB_ERR.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <atomic>
#include <string>

#include <qvelsocketctrl/uilib/ui_types.h>

namespace ns_QVCommCtrl {

class CQVDialog;

class QVEL_EXPORT CQVListBox {
 public:
  CQVListBox() = default;
  CQVListBox(const CQVListBox&) = delete;
  CQVListBox& operator=(const CQVListBox&) = delete;

  // Binds to list box control id of dialog; FALSE when the dialog has no such list box.
  BOOL Attach(CQVDialog* dialog, int id);
  bool IsBound() const { return dialog_.load() != nullptr; }
  int GetDlgCtrlID() const { return id_.load(); }

  // Removes every line and the selection; returns 0 (LB_ERR when unbound).
  int ResetContent();
  // Appends text as the last line; returns its index.
  int AddString(const std::string& text);
  // Removes line index; returns the number of lines left (LB_ERR for no such line). A selection
  // after it moves up with its line; the selected line itself leaves no selection.
  int DeleteString(int index);
  int GetCount() const;
  // The selected line's index, LB_ERR when none.
  int GetCurSel() const;
  // Selects line index (-1 clears the selection); LB_ERR for -1 or no such line, as Win32 does.
  int SetCurSel(int index);
  // The text of line index; returns its length in bytes, LB_ERR (text emptied) for no such line.
  int GetText(int index, std::string& text) const;
  std::string GetText(int index) const;

 private:
  std::atomic<CQVDialog*> dialog_{nullptr};
  std::atomic<int> id_{0};
};

}  // namespace ns_QVCommCtrl
