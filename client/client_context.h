// ClientContext: what the parts of the client role share: the hub's services it uses, the client
// queue with the one back-pressure account of both links, the counters, the pacing a role start
// hands over, and the hub's stop event. Made and owned by ClientRole; every part holds a
// reference.
// Safe to use from any thread: each member locks itself or is set once.
#pragma once

#include <atomic>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/settings.h>
#include <qvelsocketctrl/tls_settings.h>
#include "client/client_counters.h"
#include "links/message_queue.h"
#include "links/queue_account.h"
#include "links/shared_value.h"
#include "tls/tls_context.h"
#include "notify/owner_notifier.h"
#include "platform/sync.h"
#include "trace/trace_log.h"

// What the client role uses of its hub; each outlives the role.
struct ClientServices {
  CWnd* hubWindow;       // socket events and internal messages go to it
  OwnerNotifier* owner;  // the owner window's notifications
  CQVELCDBControl* db;   // the device database (the station's identity by its name)
  TraceLog* trace;       // the trace files
};

struct ClientContext {
  explicit ClientContext(ClientServices hub) : services(hub) {}
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // The hub is stopping: its stop event is set (no new link, no retry).
  bool Stopping() const {
    const HANDLE stop = stopEvent.load();
    return stop != nullptr && qv::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
  }

  const ClientServices services;
  MessageQueue queue;       // the system's m_arrClientMsg
  QueueAccount account;     // both links' records waiting in the queue
  ClientCounters counters;  // counted where each event happens
  // The pauses and waits in force: the described ones until a role start hands the stored ones.
  SharedValue<settings::PacingSettings> pacing;
  std::atomic<HANDLE> stopEvent{nullptr};  // set when the worker is made
  // The links over TLS when the parameter set says so: the context they are made with (null:
  // the plain protocol) and the settings (the port, the handshake's time-out).
  SharedValue<std::shared_ptr<TlsContext>> tls;
  SharedValue<settings::TlsSettings> tlsSettings;
  std::atomic<bool> useTls{false};    // the parameter set asks for TLS
};
