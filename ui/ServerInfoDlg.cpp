// The server information dialog.
#include "ui/ServerInfoDlg.h"

#include <fmt/format.h>

#include "hub/QVELSocketCtrlWnd.h"
#include "uilib/translate.h"

namespace {
constexpr int kLinkInfoStatic = 25101;
constexpr int kLinkInfoList = 25100;
constexpr int kClearButton = 25105;
constexpr int kDeviceStatic = 25104;
constexpr int kDeviceList = 25102;
constexpr int kBreakLinkButton = 25015;
}  // namespace

CServerInfoDlg::CServerInfoDlg() : CQVDialog(IDD, nullptr) {}

CServerInfoDlg::~CServerInfoDlg() {
  if (GetSafeHwnd() != 0) DestroyWindow();
}

void CServerInfoDlg::DoDataExchange(ns_QVCommCtrl::CDataExchange* pDX) {
  CQVDialog::DoDataExchange(pDX);
  ns_QVCommCtrl::DDX_Control(pDX, kDeviceList, m_listDevice);
  ns_QVCommCtrl::DDX_Control(pDX, kLinkInfoList, m_listLinkInfo);
}

BOOL CServerInfoDlg::OnInitDialog() {
  CQVDialog::OnInitDialog();
  SetWindowText(QVTranslate("IDS_SERVERMESSAGE_DLGTITLE", 0, 1));
  SetDlgItemText(kLinkInfoStatic, QVTranslate("IDS_SERVERMESSAGE_LINKINFO_STATIC", 0, 1));
  SetDlgItemText(kClearButton, QVTranslate("IDS_SERVERMESSAGE_LINKINFOCLEARBUTTON", 0, 1));
  SetDlgItemText(kDeviceStatic, QVTranslate("IDS_SERVERMESSAGE_LINKDEVICESTATIC", 0, 1));
  SetDlgItemText(kBreakLinkButton, QVTranslate("IDS_BREAKLINK_BUTTON", 0, 1));
  m_listDevice.ResetContent();
  m_listLinkInfo.ResetContent();
  m_arrLinkInfo.clear();
  return TRUE;
}

BOOL CServerInfoDlg::OnCommand(UINT id) {
  switch (id) {
    case kClearButton:
      OnClearLinkInfo();
      return TRUE;
    case kBreakLinkButton:
      OnBreakLink();
      return TRUE;
    default:
      return CQVDialog::OnCommand(id);
  }
}

LRESULT CServerInfoDlg::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case kAddLinkInfoMessage:
      AddLinkInfoOnOwner(*reinterpret_cast<const std::string*>(wParam));
      return 0;
    case kRefreshMessage:
      RefreshLinkListOnOwner();
      return 0;
    case kRebuildMessage:
      m_arrLinkInfo = reinterpret_cast<const LinkTable*>(wParam)->Snapshot();
      RefreshLinkListOnOwner();
      return 0;
    default:
      return CQVDialog::WindowProc(msg, wParam, lParam);
  }
}

// Each operation runs whole on the owner thread (a direct call there, sent from elsewhere), so
// the line limit and the rebuild cannot interleave with another thread's.
void CServerInfoDlg::AddLinkInfo(std::string text) {
  SendMessage(kAddLinkInfoMessage, reinterpret_cast<WPARAM>(&text), 0);
}

void CServerInfoDlg::RefreshLinkList() {
  SendMessage(kRefreshMessage, 0, 0);
}

void CServerInfoDlg::RebuildAndRefresh(const LinkTable& links) {
  SendMessage(kRebuildMessage, reinterpret_cast<WPARAM>(&links), 0);
}

void CServerInfoDlg::AddLinkInfoOnOwner(const std::string& text) {
  if (m_listLinkInfo.GetCount() >= kMaxLinkInfoLines) m_listLinkInfo.DeleteString(0);
  m_listLinkInfo.AddString(text);
  if (onLinkInfoAdded) onLinkInfoAdded(text);
}

void CServerInfoDlg::RefreshLinkListOnOwner() {
  m_listDevice.ResetContent();
  std::vector<std::string> lines;
  const std::size_t count = m_arrLinkInfo.size();
  for (std::size_t i = 0; i < count; ++i) {
    const tagSocketLinkInfo& link = m_arrLinkInfo[i];
    lines.push_back(
        fmt::format("{}(Socket:{})", FormatIPAddress(link), static_cast<int>(link.sock)));
    m_listDevice.AddString(lines.back());
  }
  if (onDeviceListRefreshed) onDeviceListRefreshed(lines);
}

void CServerInfoDlg::OnClearLinkInfo() {
  m_listLinkInfo.ResetContent();
}

void CServerInfoDlg::OnBreakLink() {
  if (m_arrLinkInfo.empty()) return;
  const int selection = m_listDevice.GetCurSel();
  if (selection < 0 || selection >= static_cast<int>(m_arrLinkInfo.size())) return;
  tagSocketLinkInfo link = m_arrLinkInfo[static_cast<std::size_t>(selection)];
  if (CWnd* parent = GetParent()) {
    ::SendMessage(parent->GetSafeHwnd(), WM_QVEL_BREAK_SOCKET_LINK, reinterpret_cast<WPARAM>(&link),
                  0);
  }
}

void CQVELSocketCtrlWnd::RefreshServerInfoLinks() {
  m_dlgServerInfo.RebuildAndRefresh(m_arrLinkInfo);
}

void CQVELSocketCtrlWnd::ShowServerInfoDlg() {
  if (m_nSocketRole != 1 || !IsWindow(m_dlgServerInfo.GetSafeHwnd())) return;
  m_dlgServerInfo.ShowWindow(SW_SHOW);
  m_dlgServerInfo.SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}
