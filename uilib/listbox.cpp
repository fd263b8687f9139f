#include <qvelsocketctrl/uilib/listbox.h>

#include <qvelsocketctrl/uilib/dialog.h>

namespace ns_QVCommCtrl {

BOOL CQVListBox::Attach(CQVDialog* dialog, int id) {
  if (dialog == nullptr) return FALSE;
  // The control is checked before anything is stored, so a failed Attach leaves an earlier binding
  // as it was.
  if (!dialog->OnOwner(false, [&] { return dialog->IsListBox(id); })) return FALSE;
  // The id goes in before the pointer, since the other calls test the pointer and then read the
  // id.
  id_.store(id);
  dialog_.store(dialog);
  return TRUE;
}

int CQVListBox::ResetContent() {
  CQVDialog* dialog = dialog_.load();
  if (dialog == nullptr) return LB_ERR;
  return dialog->OnOwner(LB_ERR, [&] { return dialog->ListReset(id_.load()); });
}

int CQVListBox::AddString(const std::string& text) {
  CQVDialog* dialog = dialog_.load();
  if (dialog == nullptr) return LB_ERR;
  return dialog->OnOwner(LB_ERR, [&] { return dialog->ListAdd(id_.load(), text); });
}

int CQVListBox::DeleteString(int index) {
  CQVDialog* dialog = dialog_.load();
  if (dialog == nullptr) return LB_ERR;
  return dialog->OnOwner(LB_ERR, [&] { return dialog->ListDelete(id_.load(), index); });
}

int CQVListBox::GetCount() const {
  CQVDialog* dialog = dialog_.load();
  if (dialog == nullptr) return LB_ERR;
  return dialog->OnOwner(LB_ERR, [&] { return dialog->ListCount(id_.load()); });
}

int CQVListBox::GetCurSel() const {
  CQVDialog* dialog = dialog_.load();
  if (dialog == nullptr) return LB_ERR;
  return dialog->OnOwner(LB_ERR, [&] { return dialog->ListGetSelection(id_.load()); });
}

int CQVListBox::SetCurSel(int index) {
  CQVDialog* dialog = dialog_.load();
  if (dialog == nullptr) return LB_ERR;
  return dialog->OnOwner(LB_ERR, [&] { return dialog->ListSetSelection(id_.load(), index); });
}

int CQVListBox::GetText(int index, std::string& text) const {
  // Emptied first, so that no failure leaves the caller with a previous line.
  text.clear();
  CQVDialog* dialog = dialog_.load();
  if (dialog == nullptr) return LB_ERR;
  return dialog->OnOwner(LB_ERR, [&] { return dialog->ListGetText(id_.load(), index, text); });
}

std::string CQVListBox::GetText(int index) const {
  std::string text;
  // The result is dropped, so an empty line and a failure both give "".
  GetText(index, text);
  return text;
}

}  // namespace ns_QVCommCtrl
