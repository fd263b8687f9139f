// Connection: identity, sends, counters and the socket's close.
#include "links/connection.h"

#include <utility>

// Follows the system clock, so a later call can return a smaller value after the clock is set
// back.
std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Neither pointer is owned, so a passed account or traffic object must outlive the connection.
// lastActivityMs_ can start from connectedAtMs_ because the class declares that member earlier.
Connection::Connection(SOCKET sock, const sockaddr_in& peer, QueueAccount* account,
                       TrafficCounters* traffic)
    : sock_(sock),
      peer_(peer),
      connectedAtMs_(WallClockMs()),
      account_(account != nullptr ? account : &ownAccount_),
      traffic_(traffic),
      lastActivityMs_(connectedAtMs_) {}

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
  link.addr = peer_;
  // The socket and address are const and need no lock. GUID and name are copied under one hold so
  // that they belong together, which separate calls to Guid and Name could not ensure.
  SpinLockHold hold(identityLock_);
  if (identity_) {
    link.guidDevice = identity_->guid;
    link.strDeviceName = identity_->name;
  }
  return link;
}

SendResult Connection::Send(const MessageImage& image) {
  const SendResult result = SendImage(sock_, image);
  // Every result other than kDelivered counts as a failure.
  if (result == SendResult::kDelivered) {
    CountOut(image.size());
  } else {
    CountSendFailure();
  }
  return result;
}

bool Connection::SendWithin(const MessageImage& image, int timeoutMs) {
  const int size = static_cast<int>(image.size());
  // A short send is a failure too, and the bytes that did go out are not added to bytesOut_.
  if (net::SendAll(sock_, image.data(), size, timeoutMs) != size) {
    CountSendFailure();
    return false;
  }
  CountOut(image.size());
  return true;
}

Connection::Received Connection::Receive(std::uint8_t* scratch, std::size_t maxBytes) {
  // maxBytes must not be 0: a receive of zero bytes returns 0, which the next line would take for
  // the peer closing.
  const int received = net::Receive(sock_, scratch, static_cast<int>(maxBytes));
  if (received == 0) return {ReadOutcome::kPeerClosed, 0};
  if (received < 0) {
    return {net::LastError() == WSAEWOULDBLOCK ? ReadOutcome::kNothing : ReadOutcome::kFailed, 0};
  }
  return {ReadOutcome::kRead, static_cast<std::size_t>(received)};
}

// Keeps no note that the socket is closed, so it must run once per connection; BeginClose picks
// the one caller.
void Connection::CloseSocket(bool shutdownFirst) {
  if (shutdownFirst) net::Shutdown(sock_, SD_BOTH);
  net::Close(sock_);
}

// A read that completes no record comes with records 0; its bytes still count and still renew
// lastActivityMs_.
void Connection::CountIn(std::size_t bytes, std::size_t records) {
  bytesIn_.fetch_add(bytes, std::memory_order_relaxed);
  recordsIn_.fetch_add(static_cast<std::uint32_t>(records), std::memory_order_relaxed);
  lastActivityMs_.store(WallClockMs(), std::memory_order_relaxed);
  if (traffic_ != nullptr) traffic_->CountIn(bytes, records);
}

void Connection::CountOut(std::size_t bytes) {
  recordsOut_.fetch_add(1, std::memory_order_relaxed);
  bytesOut_.fetch_add(bytes, std::memory_order_relaxed);
  lastActivityMs_.store(WallClockMs(), std::memory_order_relaxed);
  if (traffic_ != nullptr) traffic_->CountDelivered(bytes);
}

void Connection::CountSendFailure() {
  // Failures are kept in the role's totals only; without traffic_ they are not counted.
  if (traffic_ != nullptr) traffic_->CountSendFailure();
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
