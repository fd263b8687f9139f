// ServerContext: what the parts of the server role share: the hub's services it uses, the link
// table, the server queue, the counters, the device marks and the settings a role start hands
// over. Made and owned by ServerRole; every part holds a reference.
// Safe to use from any thread: each member locks itself or is set once.
#pragma once

#include <qvelsocketctrl/ServerInfoDlg.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/tls_settings.h>
#include "links/link_table.h"
#include "links/message_queue.h"
#include "links/shared_value.h"
#include "notify/owner_notifier.h"
#include "platform/socket.h"
#include "server/device_marks.h"
#include "server/server_counters.h"
#include "server/station_gate.h"
#include "tls/tls_context.h"
#include "trace/trace_log.h"

// What the server role uses of its hub; each outlives the role.
struct ServerServices {
  CWnd* hubWindow;         // socket events, timers and internal messages go to it
  OwnerNotifier* owner;    // the owner window's notifications
  CQVELCDBControl* db;     // the device database
  CServerInfoDlg* dialog;  // the server information dialog
  TraceLog* trace;         // the trace files
};

struct ServerContext {
  explicit ServerContext(ServerServices hub);
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // The dialog's list asks for a rebuild (coalesced by the dialog).
  void RequestListRefresh() const { services.dialog->RequestRefresh(); }

  const ServerServices services;
  LinkTable links;          // the system's m_arrLinkInfo
  MessageQueue queue;       // the system's m_arrServerMsg
  ServerCounters counters;  // counted where each event happens
  DeviceMarks marks;        // every enabled flag of a station goes through it
  // The pauses and waits in force: the described ones until a role start hands the stored ones.
  SharedValue<settings::PacingSettings> pacing;
  // The keep-alive that every station link accepted from now on gets.
  SharedValue<net::KeepAlive> keepAlive;
  // TLS as the role start stored it, and the context its TLS links are made with (null: none).
  SharedValue<settings::TlsSettings> tlsSettings;
  SharedValue<std::shared_ptr<TlsContext>> tls;
  // Who may speak: admission, the limits per source and their tallies, the refusals' report.
  StationGate gate;
};
