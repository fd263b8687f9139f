// The qvhub gui operator window: what the hub tells its owner and the server information
// dialog's events (registrations, disconnects, dead stations), each with its time and the
// station's name beside its GUID; the station's role, address and port in the title and the
// status line with the link status; the stations a server has registered; and buttons for the
// hub's dialogs, a probe, a test command and a restart of the role's links. It is drawn in the
// family of the dialogs' font. GuiOwnerWindow is the hub's owner window behind it: it prints
// every notification, as the headless host does, and shows it in the operator window.
// Both only on the main thread (the GUI thread, which is also the hub window's).
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include "apps/qvhub/station/host_owner.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

// Where the station runs, as its settings store it.
struct StationAddresses {
  std::string listen;  // a server's listening address (port 5000)
  // A client's set: its servers (port 5000), its own address and its name.
  std::string server, backupServer, client, name;
};

class OperatorWindow : public QWidget {
 public:
  // role 1 server, 0 client (of parameter set `set`).
  OperatorWindow(int role, int set, HostOutput& output);

  // The hub the buttons work on (null: none). Its server information dialog's lines are printed
  // and noted here, and its stations listed, from now on; the hub must outlive the attachment.
  void Attach(CQVELSocketCtrlWnd* hub);

  // Reads the station's addresses from its settings, starts the role's links
  // (InitLocalSocket) and shows the status.
  void StartLinks();
  // Shows these addresses in the title and the status line.
  void SetAddresses(const StationAddresses& addresses);
  void AddNotification(const QString& text);
  void SetLinkStatus(int linkStatus);
  // The registered stations (the server information dialog's copy of the link table).
  void SetStations(const std::vector<tagSocketLinkInfo>& links);
  // A notification of the hub to its owner; wParam and lParam are the hub's, valid only now.
  void NoteHubMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  // A line of the server information dialog, by what it tells of.
  void NoteLinkEvent(const LinkInfoSubject& subject);

 private:
  void OpenSettings();
  void Probe();
  void SendTestCommand();
  void RestartLinks();
  void ReadAddresses();
  // "Server 127.0.0.5:5000", "Client Studio 7 at 127.0.0.9 (set 1)".
  QString StationText() const;
  // The name of the station with that GUID, as this station knows it ("" when it does not).
  std::string NameOf(const GUID& station) const;
  // The GUID a client station announced on its links (null when none is up).
  GUID OwnIdentity() const;

  const int role_;
  const int set_;
  HostOutput& output_;
  CQVELSocketCtrlWnd* hub_ = nullptr;
  std::vector<tagSocketLinkInfo> stations_;
  StationAddresses addresses_;
  int linkStatus_ = LINKSTATUS_NONE;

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
