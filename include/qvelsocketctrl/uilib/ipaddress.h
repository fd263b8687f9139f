// CQVIPAddressCtrl: an entry field for a dotted IPv4 address, created over a placeholder control
// of a dialog. It shows the text given and gives back the text entered, unchecked: the dialogs
// store what the operator typed.
// Safe to call from any thread: the calls are window operations of the dialog and are sent to
// its owner thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <atomic>
#include <string>

#include <qvelsocketctrl/uilib/ui_types.h>

class CWnd;

namespace ns_QVCommCtrl {

class CQVDialog;

class QVEL_EXPORT CQVIPAddressCtrl {
 public:
  CQVIPAddressCtrl() = default;
  CQVIPAddressCtrl(const CQVIPAddressCtrl&) = delete;
  CQVIPAddressCtrl& operator=(const CQVIPAddressCtrl&) = delete;

  // Creates the field in parent (a CQVDialog with a window) at rect (dialog units) with style
  // (WS_VISIBLE, WS_DISABLED, ... as given) and control id; a control with that id (the
  // placeholder) is replaced. FALSE when parent is not a dialog window or the field exists.
  BOOL Create(DWORD style, const CRect& rect, CWnd* parent, UINT id);

  // Shows address in the field.
  void SetAddress(const std::string& address);
  // The text in the field; returns how many of its first four dot-separated parts are not
  // empty (0 to 4, as the Win32 field counts its filled parts). 0 and "" when not created.
  int GetAddress(std::string& address) const;

 private:
  std::atomic<CQVDialog*> dialog_{nullptr};
  std::atomic<int> id_{0};
};

}  // namespace ns_QVCommCtrl
