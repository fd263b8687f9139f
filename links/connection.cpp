// Connection: the link's reading, reassembly, back-pressure, sends, counters and its close gate.
#include "links/connection.h"

#include <utility>

std::int64_t SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Follows the system clock, so a later call can return a smaller value after the clock is set
// back.
std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Connection::Connection(SOCKET sock, const sockaddr_in& peer, Handler* handler,
                       QueueAccount* account, std::unique_ptr<Transport> transport)
    : sock_(sock),
      peerAddress_(peer.sin_addr.s_addr),
      peerPort_(peer.sin_port),
      connectedAtMs_(WallClockMs()),
      account_(account != nullptr ? account : &ownAccount_),
      handler_(handler),
      transport_(std::move(transport)),
      lastActivityMs_(connectedAtMs_) {}

Connection::~Connection() = default;

sockaddr_in Connection::peer() const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = peerAddress_;
  address.sin_port = peerPort_;
  return address;
}

void Connection::SetIdentity(const GUID& guid, std::string name) {
  auto identity = std::make_unique<Identity>(Identity{guid, std::move(name)});
  SpinLockHold hold(identityLock_);
  // The swap leaves the former identity in the local, which is destroyed after hold is released.
  // Allocating and freeing thus both happen outside the spin lock.
  identity_.swap(identity);
}

GUID Connection::Guid() const {
  SpinLockHold hold(identityLock_);
  return identity_ ? identity_->guid : GUID{};
}

std::string Connection::Name() const {
  SpinLockHold hold(identityLock_);
  return identity_ ? identity_->name : std::string();
}

tagSocketLinkInfo Connection::LinkInfo() const {
  tagSocketLinkInfo link;
  link.sock = sock_;
  link.addr = peer();
  SpinLockHold hold(identityLock_);
  if (identity_) {
    link.guidDevice = identity_->guid;
    link.strDeviceName = identity_->name;
  }
  return link;
}

// ---- reading ----

ReadOutcome Connection::ReadAvailable(std::uint8_t* scratch, std::size_t maxBytes) {
  if (paused()) return ReadOutcome::kNothing;
  const auto room = static_cast<std::size_t>(account_->Room());
  if (room == 0) {
    Pause();
    return ReadOutcome::kNothing;
  }
  // What completes the records there is room for, and no more than one read's worth.
  const std::size_t wanted = std::min(maxBytes, room * kMessageSize - PartialSize());
  const Received received = Receive(scratch, wanted);
  switch (received.outcome) {
    case ReadOutcome::kRead:
      Reassemble(scratch, received.bytes);
      break;
    case ReadOutcome::kPeerClosed:
    case ReadOutcome::kFailed:
      // What was begun can never be completed; the close event follows.
      partial_.reset();
      break;
    case ReadOutcome::kNothing:
      break;
  }
  return received.outcome;
}

void Connection::Resume() {
  if (!paused_.exchange(false)) return;
  net::EnableReadEvent(sock_);
}

void Connection::Pause() {
  if (!paused_.exchange(true) && handler_ != nullptr) handler_->OnPaused(*this);
  // The worker may have drained the queue just before the flag was set: then nobody would
  // resume this reader.
  if (account_->AtLowWater()) Resume();
}

Received Connection::Receive(std::uint8_t* scratch, std::size_t maxBytes) {
  return transport_ ? transport_->Receive(scratch, maxBytes)
                    : PlainSocket::Receive(sock_, scratch, maxBytes);
}

bool Connection::HandOn(const std::uint8_t* image) {
  return handler_ != nullptr && handler_->OnRecord(*this, image);
}

void Connection::Reassemble(const std::uint8_t* bytes, std::size_t count) {
  std::size_t offset = 0;
  std::size_t records = 0;
  bool full = false;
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
    full = HandOn(whole->bytes) || full;
  }
  for (; offset + kMessageSize <= count; offset += kMessageSize) {
    ++records;
    full = HandOn(bytes + offset) || full;
  }
  if (offset < count) {
    partial_ = std::make_unique<Partial>();
    partial_->size = count - offset;
    std::copy(bytes + offset, bytes + count, partial_->bytes);
  }
  CountIn(count, records);
  if (full) Pause();
}

// ---- sending ----

SendResult Connection::Send(const MessageImage& image) {
  SendResult result;
  if (transport_) {
    result = transport_->Send(image);
  } else {
    WaitLockHold hold(plainSendLock_);
    result = PlainSocket::Send(sock_, image);
  }
  if (result == SendResult::kDelivered) {
    CountOut(image.size());
  } else {
    CountSendFailure();
  }
  return result;
}

bool Connection::SendWithin(const MessageImage& image, int timeoutMs) {
  bool sent;
  if (transport_) {
    sent = transport_->SendWithin(image, timeoutMs);
  } else {
    WaitLockHold hold(plainSendLock_);
    sent = PlainSocket::SendWithin(sock_, image, timeoutMs);
  }
  if (sent) {
    CountOut(image.size());
  } else {
    CountSendFailure();
  }
  return sent;
}

// ---- ending ----

bool Connection::Close(CloseReason reason) {
  if (closing_.exchange(true)) return false;
  bool shutdownFirst = false;
  if (handler_ != nullptr) {
    handler_->OnClose(*this, reason);
    shutdownFirst = handler_->ShutsDownFirst(reason);
  }
  if (transport_) {
    transport_->Close(shutdownFirst);
  } else {
    PlainSocket::Close(sock_, shutdownFirst);
  }
  return true;
}

// ---- counters ----

void Connection::CountIn(std::size_t bytes, std::size_t records) {
  bytesIn_.fetch_add(bytes, std::memory_order_relaxed);
  recordsIn_.fetch_add(static_cast<std::uint32_t>(records), std::memory_order_relaxed);
  lastActivityMs_.store(WallClockMs(), std::memory_order_relaxed);
  if (TrafficCounters* traffic = Traffic()) traffic->CountIn(bytes, records);
}

void Connection::CountOut(std::size_t bytes) {
  recordsOut_.fetch_add(1, std::memory_order_relaxed);
  bytesOut_.fetch_add(bytes, std::memory_order_relaxed);
  lastActivityMs_.store(WallClockMs(), std::memory_order_relaxed);
  if (TrafficCounters* traffic = Traffic()) traffic->CountDelivered(bytes);
}

void Connection::CountSendFailure() {
  if (TrafficCounters* traffic = Traffic()) traffic->CountSendFailure();
}

// Each counter is loaded separately, so a copy taken during a send may include the record but not
// yet its bytes.
ConnectionCounters Connection::Counters() const {
  ConnectionCounters counters;
  counters.recordsIn = recordsIn_.load(std::memory_order_relaxed);
  counters.bytesIn = bytesIn_.load(std::memory_order_relaxed);
  counters.recordsOut = recordsOut_.load(std::memory_order_relaxed);
  counters.bytesOut = bytesOut_.load(std::memory_order_relaxed);
  counters.connectedAtMs = connectedAtMs_;
  counters.lastActivityMs = lastActivityMs_.load(std::memory_order_relaxed);
  return counters;
}
