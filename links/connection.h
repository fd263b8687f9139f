// Connection: one link of the hub (a station's link on the server; the main or the backup
// server's link on a client). It owns everything about that link: its transport (the socket, or
// a secured stream over it), the record being reassembled from the stream, the peer's address and
// identity, the back-pressure state of its reader, its counters, the send of a whole image, and
// its one close gate. It tells its owner through a Handler what arrived and when the link ends;
// the owner never touches the socket.
//
// Threads: made on any thread and shared (std::shared_ptr) by whoever uses the link. The
// reading side (ReadAvailable, Resume, the partial record) belongs to the hub window's thread;
// the identity, the counters, the sends and Close are safe from any thread.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "links/queue_account.h"
#include "links/send_image.h"
#include "links/traffic_counters.h"
#include "links/transport.h"
#include "platform/socket.h"
#include "platform/spin_lock.h"
#include "platform/wait_lock.h"

// Why a link ends. Each role does what the system prescribes for the reasons it has.
enum class CloseReason {
  kPeerClosed,          // the peer closed or reset the link (its close event)
  kOperatorBreak,       // the break-link button of the server information dialog
  kProbeFailed,         // the liveness probe could not reach the station
  kSendFailed,          // a send failed, or broke the stream with part of an image
  kRegistrationFailed,  // the answer to a station's registration could not be sent
  kReleased,            // the host released the role or the link, or the hub stops
  kReplaced,            // a newer link of the same server, or with the station's identity, took
                        // its place
  kDropOrdered,         // the server ordered the station's main link dropped
  kRefused,             // admission or a limit per source would not let the station speak
};
inline constexpr std::size_t kCloseReasonCount = 9;

// The counters of a link, for monitoring. Times are milliseconds since the Unix epoch.
struct ConnectionCounters {
  std::uint64_t recordsIn = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t recordsOut = 0;
  std::uint64_t bytesOut = 0;
  std::int64_t connectedAtMs = 0;
  std::int64_t lastActivityMs = 0;
};

class Connection {
 public:
  // What the owner of a connection does with it. The hooks run on the thread that caused them:
  // OnRecord and OnPaused on the window thread (the reader), OnClose on the first closer's.
  class Handler {
   public:
    // A whole record (its wire image), in stream order. True when the owner queued it against
    // the connection's account (counted there before it became visible to the worker); the
    // reader then pauses once the account is full.
    virtual bool OnRecord(Connection& connection, const std::uint8_t* image) = 0;
    // The link ends: the owner's steps for the reason, before the transport closes. Runs once,
    // for the first Close.
    virtual void OnClose(Connection& connection, CloseReason reason) = 0;
    // Whether a link ending for the reason shuts both directions down before it closes.
    virtual bool ShutsDownFirst(CloseReason reason) const = 0;
    // Reading stopped under back-pressure (once per pause).
    virtual void OnPaused(Connection& /*connection*/) {}
    // The role's totals that the link's traffic adds to; null for none.
    virtual TrafficCounters* Traffic() { return nullptr; }

   protected:
    ~Handler() = default;
  };

  // handler: the owner (none: records are dropped and a close only closes). account: the
  // back-pressure account its records count against; null gives the connection its own.
  // transport: how the stream crosses the socket; null is the plain protocol on sock itself.
  Connection(SOCKET sock, const sockaddr_in& peer, Handler* handler = nullptr,
             QueueAccount* account = nullptr, std::unique_ptr<Transport> transport = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SOCKET sock() const { return sock_; }
  sockaddr_in peer() const;

  // The peer's identity: a station's GUID and name once it has registered.
  void SetIdentity(const GUID& guid, std::string name) EXCLUDES(identityLock_);
  GUID Guid() const EXCLUDES(identityLock_);
  std::string Name() const EXCLUDES(identityLock_);
  // The link as the system's record: socket, address, identity.
  tagSocketLinkInfo LinkInfo() const EXCLUDES(identityLock_);

  // ---- reading: the hub window's thread only ----
  // Takes what the transport holds, at most maxBytes and no more than the account's room leaves,
  // into the partial record and scratch; hands every record it completes to the handler in stream
  // order and pauses when the account is full. A record begun stays for the next read. A paused
  // connection is not read: its read event stays unanswered until Resume, and TCP slows the peer.
  ReadOutcome ReadAvailable(std::uint8_t* scratch, std::size_t maxBytes);
  // Reads again after a pause, once the account is at its low mark.
  void Resume();
  // Completes records with bytes of the stream (in order), as ReadAvailable does with what it
  // received; what a fuzz target feeds goes this way.
  void Reassemble(const std::uint8_t* bytes, std::size_t count);
  // Bytes of a record begun and not yet complete.
  std::size_t PartialSize() const { return partial_ ? partial_->size : 0; }
  // Reading paused by back-pressure. Set by the reader; read by the worker that drains too.
  bool paused() const { return paused_.load(); }
  QueueAccount& account() { return *account_; }
  // Records decrypted beyond what the last read asked for wait inside the transport: the reader
  // must come back for them without waiting for a socket event.
  bool HasBufferedInput() const { return transport_ && transport_->HasBufferedInput(); }
  // The transport when it is not the plain socket (a TLS one), else null.
  Transport* transport() const { return transport_.get(); }
  // The stream carries records (links/transport.h: Ready).
  bool ready() const { return !transport_ || transport_->Ready(); }

  // ---- sending: any thread ----
  // The whole image or nothing (links/send_image.h); counted when delivered.
  SendResult Send(const MessageImage& image);
  // The whole image within timeoutMs (waiting for buffer space): true when it all went out.
  bool SendWithin(const MessageImage& image, int timeoutMs);

  // ---- ending: any thread ----
  // The one close gate: the first call runs the handler's steps for its reason and closes the
  // transport, and returns true; every later call does nothing and returns false.
  bool Close(CloseReason reason);
  bool closing() const { return closing_.load(); }

  // ---- admission: the server's worker ----
  // Its registration was admitted: where admission is known or bound, only then do its command
  // records reach the owner.
  void MarkAdmitted() { admitted_.store(true); }
  bool admitted() const { return admitted_.load(); }

  ConnectionCounters Counters() const;

 private:
  // A record begun by the stream and not yet complete. Allocated only while one is begun, so an
  // idle link carries none.
  struct Partial {
    std::size_t size = 0;
    std::uint8_t bytes[kMessageSize];
  };
  // The identity, allocated once a station has registered: an idle link carries none.
  struct Identity {
    GUID guid;
    std::string name;
  };

  Received Receive(std::uint8_t* scratch, std::size_t maxBytes);
  // Hands one whole record to the handler; true when it filled the account.
  bool HandOn(const std::uint8_t* image);
  void Pause();
  void CountIn(std::size_t bytes, std::size_t records);
  void CountOut(std::size_t bytes);
  void CountSendFailure();
  TrafficCounters* Traffic() const { return handler_ != nullptr ? handler_->Traffic() : nullptr; }

  // Set once at construction. An idle link's heap is counted in bytes (docs/PERFORMANCE.md):
  // the small members sit together, and the peer is kept as its address and port.
  const SOCKET sock_;
  // The position in the link table that holds it: kept by LinkTable, under the table's lock.
  friend class LinkTable;
  int tablePosition_ = -1;
  const std::uint32_t peerAddress_;  // network order
  const std::uint16_t peerPort_;     // network order
  mutable SpinLock identityLock_;
  std::atomic<bool> paused_{false};  // written by the reader, read by the worker too
  const std::int64_t connectedAtMs_;
  QueueAccount ownAccount_;
  std::atomic<std::uint32_t> recordsIn_{0};
  std::atomic<std::uint32_t> recordsOut_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> admitted_{false};
  // The plain socket's sends, one image at a time: a send that waits for room to finish its image
  // keeps every other thread's image off the stream meanwhile (a secured transport has its own).
  WaitLock plainSendLock_;
  std::unique_ptr<Identity> identity_ GUARDED_BY(identityLock_);
  QueueAccount* const account_;
  Handler* const handler_;
  const std::unique_ptr<Transport> transport_;  // null: the plain socket

  // Reader's state: the hub window's thread only.
  std::unique_ptr<Partial> partial_;

  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  std::atomic<std::int64_t> lastActivityMs_{0};
};

// A clock for deadlines and rates, in milliseconds: a step of the system clock does not move it.
std::int64_t SteadyClockMs();
// The wall clock in milliseconds since the Unix epoch.
std::int64_t WallClockMs();
