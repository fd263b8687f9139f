// The two settings dialogs: the local address of a server station and a client parameter set.
#include <qvelsocketctrl/SetLocalIPDlg.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "config/SetClientDlg.h"

using ns_QVCommCtrl::CDataExchange;
using ns_QVCommCtrl::CQVDialog;
using ns_QVCommCtrl::CQVIPAddressCtrl;

namespace {

constexpr DWORD kAddressFieldStyle = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP;

// Creates the address field over its placeholder edit and shows the text in it.
void CreateAddressField(CQVDialog& dialog, CQVIPAddressCtrl& field, int placeholderId,
                        const std::string& text) {
  CRect rect;
  // The placeholder edit supplies the position and size, so moving the address field means moving
  // that edit in the dialog resource.
  dialog.GetDlgItemRect(placeholderId, &rect);
  // The field takes over the placeholder's control id as its own child id.
  field.Create(kAddressFieldStyle, rect, &dialog, static_cast<UINT>(placeholderId));
  field.SetAddress(text);
}

// Returns the field's text with blanks removed from both ends, so the members filled on OK never
// carry padding.
std::string ReadAddress(const CQVIPAddressCtrl& field) {
  std::string text;
  field.GetAddress(text);
  return qv::TrimBoth(text);
}

}  // namespace

// ---- CSetLocalIPDlg ----

CSetLocalIPDlg::CSetLocalIPDlg() : CQVDialog(IDD, nullptr) {}

void CSetLocalIPDlg::DoDataExchange(CDataExchange* pDX) {
  // No field is bound here: the address control is filled in OnInitDialog and read in OnOK
  // directly.
  CQVDialog::DoDataExchange(pDX);
}

BOOL CSetLocalIPDlg::OnInitDialog() {
  CQVDialog::OnInitDialog();
  SetWindowText(QVTranslate("IDS_SETLOCALIPDLG_TITLE", 0, 1));
  SetDlgItemText(25502, QVTranslate("IDS_SETLOCALIP_STATIC", 0, 1));
  // The member must be set before the dialog is shown, because its text is copied into the control
  // only here.
  CreateAddressField(*this, m_ctrlLocalIP, 25501, m_strLocalIP);
  return TRUE;
}

void CSetLocalIPDlg::OnOK() {
  UpdateData(TRUE);
  // Stored before the base class's OnOK, so the member already holds the new address when the
  // dialog ends.
  m_strLocalIP = ReadAddress(m_ctrlLocalIP);
  CQVDialog::OnOK();
}

// ---- CSetClientDlg ----

CSetClientDlg::CSetClientDlg() : CQVDialog(IDD, nullptr) {}

// Binds the client name and the lead time in both directions; UpdateData decides which. The three
// addresses are not part of this exchange.
void CSetClientDlg::DoDataExchange(CDataExchange* pDX) {
  CQVDialog::DoDataExchange(pDX);
  ns_QVCommCtrl::DDX_Text(pDX, 25510, m_strClientName);
  ns_QVCommCtrl::DDX_Text(pDX, 25512, m_nClientPreTime);
}

BOOL CSetClientDlg::OnInitDialog() {
  CQVDialog::OnInitDialog();
  SetWindowText(QVTranslate("IDS_SETCLIENT_TITLE", 0, 1));
  static constexpr std::pair<int, const char*> kLabels[] = {
      {25514, "IDS_SERVERIP_STATIC"},      {25016, "IDS_BACKSERVERIP_STATIC"},
      {25507, "IDS_CLIENTIP_STATIC"},      {25509, "IDS_CLIENTNAME_STATIC"},
      {25511, "IDS_CLIENTPRETIME_STATIC"}, {25513, "IDS_CLENTMINUTE_STATIC"},
      {25013, "IDS_CLIENTVTRCOM_STATIC"},
  };
  for (const auto& [id, key] : kLabels)
    SetDlgItemText(id, QVTranslate(key, 0, 1));
  CreateAddressField(*this, m_ctrlServerIP, 25506, m_strServerIP);
  CreateAddressField(*this, m_ctrlBackServerIP, 25017, m_strBackServerIP);
  CreateAddressField(*this, m_ctrlClientIP, 25508, m_strClientIP);
  // Pushes the name and the lead time from the members into their edits; the addresses were
  // already shown by CreateAddressField.
  UpdateData(FALSE);
  return TRUE;
}

void CSetClientDlg::OnOK() {
  // Comes first so that a failed exchange leaves the dialog open and the three address members as
  // they were.
  if (!UpdateData(TRUE)) return;
  m_strServerIP = ReadAddress(m_ctrlServerIP);
  m_strBackServerIP = ReadAddress(m_ctrlBackServerIP);
  m_strClientIP = ReadAddress(m_ctrlClientIP);
  // The exchange has already run above, so the dialog is ended directly instead of through the
  // base class's OnOK.
  EndDialog(IDOK);
}

LRESULT CSetClientDlg::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // The destroy message goes to the base class like every other.
  return CQVDialog::WindowProc(msg, wParam, lParam);
}
