// CSetLocalIPDlg: the local address dialog (template 25500) of a server station.
// Owned by the thread that runs it (modal, on the hub window's thread).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <string>

#include <qvelsocketctrl/uilib/dialog.h>
#include <qvelsocketctrl/uilib/ipaddress.h>

class QVEL_EXPORT CSetLocalIPDlg : public ns_QVCommCtrl::CQVDialog {
 public:
  static constexpr UINT IDD = 25500;
  CSetLocalIPDlg();

  std::string m_strLocalIP;                       // the address shown and, after OK, entered
  ns_QVCommCtrl::CQVIPAddressCtrl m_ctrlLocalIP;  // the entry field over placeholder 25501

 protected:
  void DoDataExchange(ns_QVCommCtrl::CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
};
