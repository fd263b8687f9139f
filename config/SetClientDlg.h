// CSetClientDlg: the client parameter dialog (template 25504) for one client parameter set.
// Owned by the thread that runs it (modal).
#pragma once

#include <cstdint>
#include <string>

#include <qvelsocketctrl/uilib/dialog.h>
#include <qvelsocketctrl/uilib/ipaddress.h>

class CSetClientDlg : public ns_QVCommCtrl::CQVDialog {
 public:
  static constexpr UINT IDD = 25504;
  CSetClientDlg();

  std::string m_strServerIP;
  std::string m_strBackServerIP;
  std::string m_strClientIP;
  ns_QVCommCtrl::CQVIPAddressCtrl m_ctrlServerIP;      // over placeholder 25506
  ns_QVCommCtrl::CQVIPAddressCtrl m_ctrlBackServerIP;  // over placeholder 25017
  ns_QVCommCtrl::CQVIPAddressCtrl m_ctrlClientIP;      // over placeholder 25508
  int m_nClientVTRCom = 0;                             // carried through the dialog unchanged
  std::string m_strClientName;
  int m_nClientPreTime = 0;  // shown in a hidden field; written back as read

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  void DoDataExchange(ns_QVCommCtrl::CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
};
