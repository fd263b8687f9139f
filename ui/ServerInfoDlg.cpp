// The server information dialog.
#include <qvelsocketctrl/ServerInfoDlg.h>

#include <fmt/format.h>

#include <qvelsocketctrl/uilib/translate.h>
#include "platform/timer.h"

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
  // The window goes while the list boxes and the link table still exist. WM_DESTROY sets the
  // base's window_ to 0, so the base destructor then skips its own destroy.
  if (GetSafeHwnd() != 0) DestroyWindow();
}

void CServerInfoDlg::DoDataExchange(ns_QVCommCtrl::CDataExchange* pDX) {
  CQVDialog::DoDataExchange(pDX);
  ns_QVCommCtrl::DDX_Control(pDX, kDeviceList, m_listDevice);
  ns_QVCommCtrl::DDX_Control(pDX, kLinkInfoList, m_listLinkInfo);
}

BOOL CServerInfoDlg::OnInitDialog() {
  // Must come first: the base runs UpdateData(FALSE), which calls DoDataExchange and so binds the
  // two list boxes that are reset below.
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
      // Both parameters point into an AddLinkInfo call that stays blocked in SendMessage until
      // this returns, so the pointers hold here but must not be kept.
      AddLinkInfoOnOwner(*reinterpret_cast<const std::string*>(wParam),
                         reinterpret_cast<const LinkInfoSubject*>(lParam));
      return 0;
    case kRefreshMessage:
      RefreshLinkListOnOwner();
      return 0;
    case kRebuildMessage:
      RebuildWhenDue();
      return 0;
    case WM_TIMER:
      if (wParam != kRefreshTimer) break;
      // A window timer repeats until killed; killing it first makes each wait end in one rebuild.
      qv::KillTimer(GetSafeHwnd(), kRefreshTimer);
      Rebuild();
      return 0;
    default:
      break;
  }
  return CQVDialog::WindowProc(msg, wParam, lParam);
}

// Each operation runs whole on the owner thread (a direct call there, sent from elsewhere), so
// the line limit and the rebuild cannot interleave with another thread's.
void CServerInfoDlg::AddLinkInfo(std::string text) {
  // The 0 in lParam arrives as a null subject, which steers the line to onLinkInfoAdded.
  SendMessage(kAddLinkInfoMessage, reinterpret_cast<WPARAM>(&text), 0);
}

void CServerInfoDlg::AddLinkInfo(std::string text, const LinkInfoSubject& subject) {
  SendMessage(kAddLinkInfoMessage, reinterpret_cast<WPARAM>(&text),
              reinterpret_cast<LPARAM>(&subject));
}

void CServerInfoDlg::RefreshLinkList() {
  SendMessage(kRefreshMessage, 0, 0);
}

void CServerInfoDlg::SetLinkSource(std::function<std::vector<tagSocketLinkInfo>()> source) {
  // Stored without a lock while Rebuild reads it on the owner thread, so it must be in place
  // before the first refresh is requested.
  m_linkSource = std::move(source);
}

void CServerInfoDlg::RequestRefresh() {
  if (m_refreshRequested.exchange(true)) return;  // a rebuild is on its way and will see this
  // Were the flag left true after a failed post, later requests would return at the line above and
  // the list would stay stale.
  if (!PostMessage(kRebuildMessage, 0, 0)) m_refreshRequested = false;  // no window
}

void CServerInfoDlg::RebuildWhenDue() {
  const auto interval = std::chrono::milliseconds(kRefreshIntervalMs);
  const auto since = std::chrono::steady_clock::now() - m_lastRebuild;
  if (since >= interval) {
    Rebuild();
    return;
  }
  // With the last rebuild 30 ms ago the wait is 70 ms. Rounding up turns 69.4 ms into 70, so the
  // timer is not asked to fire early.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(interval - since);
  // If no timer can be set, rebuilding at once gives up the spacing but clears m_refreshRequested,
  // which would otherwise hold back later requests.
  if (qv::SetTimer(GetSafeHwnd(), kRefreshTimer, static_cast<UINT>(wait.count())) == 0) Rebuild();
}

void CServerInfoDlg::Rebuild() {
  // Cleared before the copy is taken: a request made after this point brings another rebuild.
  m_refreshRequested = false;
  m_arrLinkInfo = m_linkSource ? m_linkSource() : std::vector<tagSocketLinkInfo>{};
  m_lastRebuild = std::chrono::steady_clock::now();
  RefreshLinkListOnOwner();
}

void CServerInfoDlg::AddLinkInfoOnOwner(const std::string& text, const LinkInfoSubject* subject) {
  if (m_listLinkInfo.GetCount() >= kMaxLinkInfoLines) m_listLinkInfo.DeleteString(0);
  m_listLinkInfo.AddString(text);
  if (subject != nullptr && onLinkEvent) {
    onLinkEvent(text, *subject);
  } else if (onLinkInfoAdded) {
    onLinkInfoAdded(text);
  }
}

void CServerInfoDlg::RefreshLinkListOnOwner() {
  m_listDevice.ResetContent();
  std::vector<std::string> lines;
  const std::size_t count = m_arrLinkInfo.size();
  // Row i of the list box shows m_arrLinkInfo[i]. OnBreakLink uses the selected row as an index
  // into that table, so keep the order and one row per link.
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
  // A copy, so the pointer sent below stays good even if m_arrLinkInfo is rebuilt while the parent
  // handles the message.
  tagSocketLinkInfo link = m_arrLinkInfo[static_cast<std::size_t>(selection)];
  if (CWnd* parent = GetParent()) {
    qv::SendMessage(parent->GetSafeHwnd(), WM_QVEL_BREAK_SOCKET_LINK,
                    reinterpret_cast<WPARAM>(&link), 0);
  }
}
