// CServerInfoDlg: the server information dialog (template 25503): the running list of
// connection events and the list of the stations connected now, with a clear button and a
// break-link button.
// Owned by the thread that creates its window (the hub window's); AddLinkInfo, RefreshLinkList
// and RequestRefresh are safe to call from any thread (the work runs on the owner thread).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <functional>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>

#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/uilib/dialog.h>
#include <qvelsocketctrl/uilib/listbox.h>
#include <qvelsocketctrl/window_messages.h>

// The break-link button sends WM_QVEL_BREAK_SOCKET_LINK (window_messages.h) to the dialog's parent
// (the hub window); wParam points to the selected tagSocketLinkInfo, valid while it is handled.

// What a line of the connection-information list tells of, for hosts that show the lines
// elsewhere (an addition for hosts): the kind of event and the link it is about.
enum class LinkInfoKind {
  kRegistered,     // the station registered and was answered
  kNotRegistered,  // a registration that could not be completed (the link had gone, or the
                   // answer could not be sent)
  kDisconnected,   // the station closed its link, or the operator broke it
  kProbeFailed,    // the probe could not reach the station: it is dead
  kSendFailed,     // a send to the station failed
};
struct LinkInfoSubject {
  LinkInfoKind kind = LinkInfoKind::kDisconnected;
  tagSocketLinkInfo link;  // as it stood when the line was written
};

class QVEL_EXPORT CServerInfoDlg : public ns_QVCommCtrl::CQVDialog {
 public:
  static constexpr UINT IDD = 25503;
  static constexpr int kMaxLinkInfoLines = 1000;

  CServerInfoDlg();
  ~CServerInfoDlg() override;

  // Appends one line to the connection-information list, dropping the oldest beyond 1000.
  void AddLinkInfo(std::string text);
  // The same, with what the line tells of (the hub's own lines).
  void AddLinkInfo(std::string text, const LinkInfoSubject& subject);
  // Rebuilds the device list from the dialog's copy of the link table, "%s(Socket:%d)" a line.
  void RefreshLinkList();
  // Where the dialog's copy of the link table comes from (set once, before the hub runs).
  void SetLinkSource(std::function<std::vector<tagSocketLinkInfo>()> source);
  // Asks for the dialog's copy to be rebuilt from the link source and the device list
  // refreshed. Requests are coalesced: at most one rebuild per kRefreshIntervalMs, and the last
  // rebuild always comes after the last request, so the list ends with the latest table.
  void RequestRefresh();
  static constexpr int kRefreshIntervalMs = 100;

  // The dialog's copy of the link table (owner thread).
  const std::vector<tagSocketLinkInfo>& LinkCopy() const { return m_arrLinkInfo; }

  // Hosts that show the lists elsewhere (qvhub prints them) set these on the owner thread before
  // the hub runs; they are called on the owner thread. A line added with its subject goes to
  // onLinkEvent when that is set, and to onLinkInfoAdded otherwise: each line reaches the host
  // once.
  std::function<void(const std::string& line)> onLinkInfoAdded;
  std::function<void(const std::string& line, const LinkInfoSubject& subject)> onLinkEvent;
  std::function<void(const std::vector<std::string>& lines)> onDeviceListRefreshed;

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  void DoDataExchange(ns_QVCommCtrl::CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnCommand(UINT id) override;

 private:
  void OnClearLinkInfo();
  void OnBreakLink();
  void AddLinkInfoOnOwner(const std::string& text, const LinkInfoSubject* subject);
  void RefreshLinkListOnOwner();
  // Owner thread: the coalesced rebuild, now or when the interval since the last one is over.
  void RebuildWhenDue();
  void Rebuild();

  static constexpr UINT kAddLinkInfoMessage = WM_USER + 0x201;
  static constexpr UINT kRefreshMessage = WM_USER + 0x202;
  static constexpr UINT kRebuildMessage = WM_USER + 0x203;
  static constexpr std::uintptr_t kRefreshTimer = 1;

  std::function<std::vector<tagSocketLinkInfo>()> m_linkSource;  // set once
  std::atomic<bool> m_refreshRequested{false};  // a rebuild is on its way to the owner thread

  // Owner thread only.
  std::chrono::steady_clock::time_point m_lastRebuild{};
  std::vector<tagSocketLinkInfo> m_arrLinkInfo;
  ns_QVCommCtrl::CQVListBox m_listDevice;    // control 25102
  ns_QVCommCtrl::CQVListBox m_listLinkInfo;  // control 25100
};
