// Connection: one link of the hub (a station's link on the server; the main or the backup
// server's link on a client). It owns everything about that link: its socket, the record being
// reassembled from the stream, the peer's address and identity, the back-pressure state of its
// reader, its counters, and the send of a whole image. It does not decide when the link ends:
// its role's close path does, and closes the socket through CloseSocket.
//
// Threads: made on any thread and shared (std::shared_ptr) by whoever uses the link. The
// reading side (ReadRecords, the partial record, the paused flag) belongs to the hub window's
// thread; the identity, the counters, the sends and CloseSocket are safe from any thread.
#pragma once

#include <netinet/in.h>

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
  // account: the back-pressure account its records count against; null gives the connection
  // an account of its own. traffic: the role's totals it adds to as well (none when null).
  Connection(SOCKET sock, const sockaddr_in& peer, QueueAccount* account = nullptr,
             TrafficCounters* traffic = nullptr);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SOCKET sock() const { return sock_; }
  const sockaddr_in& peer() const { return peer_; }

  // The peer's identity: a station's GUID and name once it has registered.
  void SetIdentity(const GUID& guid, std::string name) EXCLUDES(identityLock_);
  GUID Guid() const EXCLUDES(identityLock_);
  std::string Name() const EXCLUDES(identityLock_);
  // The link as the system's record: socket, address, identity.
  tagSocketLinkInfo LinkInfo() const EXCLUDES(identityLock_);

  // ---- reading: the hub window's thread only ----
  // Takes what the socket holds, at most maxBytes (which the caller bounds by its back-pressure
  // room), into the partial record and scratch; calls onRecord(image) for every record completed
  // by it, in stream order. A record begun stays for the next read. (Receive, then Reassemble.)
  template <typename OnRecord>
  ReadOutcome ReadRecords(std::uint8_t* scratch, std::size_t maxBytes, OnRecord&& onRecord);
  using Received = ::Received;
  // One receive of at most maxBytes (not 0) from the socket into scratch.
  Received Receive(std::uint8_t* scratch, std::size_t maxBytes);
  // Completes records with bytes just received (in stream order): onRecord(image) for each, a
  // record begun kept for the next bytes; the bytes are counted in.
  template <typename OnRecord>
  void Reassemble(const std::uint8_t* bytes, std::size_t count, OnRecord&& onRecord);
  // Bytes of a record begun and not yet complete.
  std::size_t PartialSize() const { return partial_ ? partial_->size : 0; }
  void DropPartial() { partial_.reset(); }
  // Reading paused by back-pressure (its read event was left unanswered). Set by the reader;
  // read by the worker that drains the queue too.
  bool paused() const { return paused_.load(); }
  void set_paused(bool paused) { paused_.store(paused); }
  QueueAccount& account() { return *account_; }

  // ---- sending: any thread ----
  // The whole image or nothing (links/send_image.h); counted when delivered.
  SendResult Send(const MessageImage& image);
  // The whole image within timeoutMs (waiting for buffer space): true when it all went out.
  bool SendWithin(const MessageImage& image, int timeoutMs);

  // ---- ending: any thread ----
  // Marks the connection as ending; true only for the first caller, whose close path then
  // runs the steps for its reason.
  bool BeginClose() { return !closing_.exchange(true); }
  bool closing() const { return closing_.load(); }
  // Shuts the socket down (when asked) and closes it.
  void CloseSocket(bool shutdownFirst);

  ConnectionCounters Counters() const;

 private:
  // A record begun by the stream and not yet complete. Allocated only while one is begun, so an
  // idle link carries none.
  struct Partial {
    std::size_t size = 0;
    std::uint8_t bytes[kMessageSize];
  };

  void CountIn(std::size_t bytes, std::size_t records);
  void CountOut(std::size_t bytes);
  void CountSendFailure();

  const SOCKET sock_;
  // The position in the link table that holds it: kept by LinkTable, under the table's lock.
  friend class LinkTable;
  int tablePosition_ = -1;
  const sockaddr_in peer_;
  const std::int64_t connectedAtMs_;

  // The identity, allocated once a station has registered: an idle link carries none.
  struct Identity {
    GUID guid;
    std::string name;
  };
  // The small members sit together so that an idle link stays within its allocation size.
  mutable SpinLock identityLock_;
  std::atomic<bool> paused_{false};  // written by the reader, read by the worker too
  std::atomic<bool> closing_{false};
  QueueAccount ownAccount_;
  std::unique_ptr<Identity> identity_ GUARDED_BY(identityLock_);

  QueueAccount* const account_;
  TrafficCounters* const traffic_;  // the role's totals, or null

  // Reader's state: the hub window's thread only.
  std::unique_ptr<Partial> partial_;

  std::atomic<std::uint32_t> recordsIn_{0};
  std::atomic<std::uint32_t> recordsOut_{0};
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  std::atomic<std::int64_t> lastActivityMs_{0};
};

// The wall clock in milliseconds since the Unix epoch.
std::int64_t WallClockMs();

template <typename OnRecord>
ReadOutcome Connection::ReadRecords(std::uint8_t* scratch, std::size_t maxBytes,
                                    OnRecord&& onRecord) {
  if (maxBytes == 0) return ReadOutcome::kNothing;
  const Received received = Receive(scratch, maxBytes);
  if (received.outcome != ReadOutcome::kRead) return received.outcome;
  Reassemble(scratch, received.bytes, onRecord);
  return ReadOutcome::kRead;
}

template <typename OnRecord>
void Connection::Reassemble(const std::uint8_t* bytes, std::size_t count, OnRecord&& onRecord) {
  std::size_t offset = 0;
  std::size_t records = 0;
  if (partial_) {
    const std::size_t take = std::min(kMessageSize - partial_->size, count);
    std::copy(bytes, bytes + take, partial_->bytes + partial_->size);
    partial_->size += take;
    offset = take;
    if (partial_->size < kMessageSize) {
      CountIn(count, 0);
      return;
    }
    const std::unique_ptr<Partial> whole = std::move(partial_);
    ++records;
    onRecord(static_cast<const std::uint8_t*>(whole->bytes));
  }
  for (; offset + kMessageSize <= count; offset += kMessageSize) {
    ++records;
    onRecord(bytes + offset);
  }
  if (offset < count) {
    partial_ = std::make_unique<Partial>();
    partial_->size = count - offset;
    std::copy(bytes + offset, bytes + count, partial_->bytes);
  }
  CountIn(count, records);
}
