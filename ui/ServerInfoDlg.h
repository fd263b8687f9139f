// CServerInfoDlg: the server information dialog (template 25503): the running list of
// connection events and the list of the stations connected now, with a clear button and a
// break-link button.
// Owned by the thread that creates its window (the hub window's); AddLinkInfo, RefreshLinkList
// and RebuildAndRefresh are safe to call from any thread (they run on the owner thread).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "links/link_info.h"
#include "links/link_table.h"
#include "uilib/dialog.h"
#include "uilib/listbox.h"

class CServerInfoDlg : public ns_QVCommCtrl::CQVDialog {
 public:
  static constexpr UINT IDD = 25503;
  static constexpr int kMaxLinkInfoLines = 1000;

  CServerInfoDlg();
  ~CServerInfoDlg() override;

  // Appends one line to the connection-information list, dropping the oldest beyond 1000.
  void AddLinkInfo(std::string text);
  // Rebuilds the device list from the dialog's copy of the link table, "%s(Socket:%d)" a line.
  void RefreshLinkList();
  // Copies the hub's link table into the dialog's copy and refreshes the device list, as one
  // step on the owner thread (so refreshes from several threads end with the latest table).
  void RebuildAndRefresh(const LinkTable& links);

  // The dialog's copy of the link table (owner thread).
  const std::vector<tagSocketLinkInfo>& LinkCopy() const { return m_arrLinkInfo; }

  // Hosts that show the lists elsewhere (qvhub prints them) set these on the owner thread before
  // the hub runs; they are called on the owner thread.
  std::function<void(const std::string& line)> onLinkInfoAdded;
  std::function<void(const std::vector<std::string>& lines)> onDeviceListRefreshed;

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  void DoDataExchange(ns_QVCommCtrl::CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnCommand(UINT id) override;

 private:
  void OnClearLinkInfo();
  void OnBreakLink();
  void AddLinkInfoOnOwner(const std::string& text);
  void RefreshLinkListOnOwner();

  static constexpr UINT kAddLinkInfoMessage = WM_USER + 0x201;
  static constexpr UINT kRefreshMessage = WM_USER + 0x202;
  static constexpr UINT kRebuildMessage = WM_USER + 0x203;

  // Owner thread only.
  std::vector<tagSocketLinkInfo> m_arrLinkInfo;
  ns_QVCommCtrl::CQVListBox m_listDevice;    // control 25102
  ns_QVCommCtrl::CQVListBox m_listLinkInfo;  // control 25100
};
