#include <qvelsocketctrl/uilib/ipaddress.h>

#include <qvelsocketctrl/uilib/dialog.h>

namespace ns_QVCommCtrl {

BOOL CQVIPAddressCtrl::Create(DWORD style, const CRect& rect, CWnd* parent, UINT id) {
  auto* dialog = dynamic_cast<CQVDialog*>(parent);
  if (dialog == nullptr) return FALSE;
  ControlState control;
  control.id = static_cast<int>(id);
  control.kind = ControlKind::kIPAddress;
  control.rect = rect;
  control.style = style;
  if (!dialog->OnOwner(FALSE, [&] { return dialog->CreateControl(control); })) return FALSE;
  // The id is stored before the pointer, so a thread that sees the dialog also sees the id.
  id_.store(static_cast<int>(id));
  dialog_.store(dialog);
  return TRUE;
}

void CQVIPAddressCtrl::SetAddress(const std::string& address) {
  if (CQVDialog* dialog = dialog_.load()) dialog->SetDlgItemText(id_.load(), address);
}

int CQVIPAddressCtrl::GetAddress(std::string& address) const {
  address.clear();
  CQVDialog* dialog = dialog_.load();
  if (dialog == nullptr) return 0;
  address = dialog->GetDlgItemText(id_.load());
  int filled = 0;
  std::size_t start = 0;
  // "10..5" gives 2: the empty middle part is stepped over without being counted, and the missing
  // dot after "5" ends the loop.
  for (int part = 0; part < 4 && start <= address.size(); ++part) {
    const std::size_t dot = address.find('.', start);
    const std::size_t end = dot == std::string::npos ? address.size() : dot;
    if (end > start) ++filled;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return filled;
}

}  // namespace ns_QVCommCtrl
