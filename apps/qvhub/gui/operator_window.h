// The qvhub gui operator window: what the hub tells its owner, the link status, the stations a
// server has registered, and buttons for the hub's dialogs, a probe, a test command and a restart
// of the role's links. GuiOwnerWindow is the hub's owner window behind it: it prints every
// notification, as the headless host does, and shows it in the operator window.
// Both only on the main thread (the GUI thread, which is also the hub window's).
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "apps/qvhub/host_owner.h"
#include "hub/QVELSocketCtrlWnd.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

class OperatorWindow : public QWidget {
 public:
  // role 1 server, 0 client (of parameter set `set`).
  OperatorWindow(int role, int set, HostOutput& output);

  // The hub the buttons work on (null: none). Its server information dialog's lines are printed
  // and its stations listed here from now on; the hub must outlive the attachment.
  void Attach(CQVELSocketCtrlWnd* hub);

  // Starts the role's links (InitLocalSocket) and shows the status.
  void StartLinks();
  void AddNotification(const QString& text);
  void SetLinkStatus(int linkStatus);
  // The registered stations (the server information dialog's copy of the link table).
  void SetStations(const std::vector<tagSocketLinkInfo>& links);

 private:
  void OpenSettings();
  void Probe();
  void SendTestCommand();
  void RestartLinks();

  const int role_;
  const int set_;
  HostOutput& output_;
  CQVELSocketCtrlWnd* hub_ = nullptr;
  std::vector<tagSocketLinkInfo> stations_;

  QLabel* status_ = nullptr;
  QListWidget* notifications_ = nullptr;
  QComboBox* station_choice_ = nullptr;  // server role only
};

class GuiOwnerWindow : public HostOwnerWindow {
 public:
  GuiOwnerWindow(HostOutput& output, OperatorWindow& window)
      : HostOwnerWindow(output), window_(window) {}

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  OperatorWindow& window_;
};
