// The control socket of a qvhub gui station: the same socket as the headless station's
// ($QVEL_HOME/run/server.sock, client-N.sock), with the same refusals, taking the commands that
// watch the station (status, links, metrics, watch); the others are the window's buttons. Served
// on the GUI thread (the hub window's) through a socket notifier of Qt's loop.
// Only on the GUI thread.
#pragma once

#include <QSocketNotifier>
#include <cstdint>
#include <memory>
#include <string>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include "apps/qvhub/control/control_server.h"
#include "apps/qvhub/station/host_output.h"

class GuiControl {
 public:
  // role 1 server, 0 client of set `set`.
  GuiControl(int role, int set, HostOutput& output);
  ~GuiControl();
  GuiControl(const GuiControl&) = delete;
  GuiControl& operator=(const GuiControl&) = delete;

  // Takes the station's path (before the hub is made): kExitOk, or 1 (reported) when another
  // station runs there; a socket that cannot be made otherwise is named on standard error.
  int Open();
  // Serves the hub from now on (null: no longer); the hub must outlive the attachment.
  void Attach(CQVELSocketCtrlWnd* hub);

 private:
  bool Execute(ControlServer::ClientId client, const std::string& line);

  const int role_;
  const int set_;
  HostOutput& output_;
  const std::int64_t startedMs_;
  ControlServer control_;
  std::unique_ptr<QSocketNotifier> notifier_;
  CQVELSocketCtrlWnd* hub_ = nullptr;
};
