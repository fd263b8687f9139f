// The client role's lifetime, its worker and the state of its two links.
#include "client/client_role.h"

#include <utility>

namespace {

std::size_t Index(ServerLink link) {
  return static_cast<std::size_t>(link);
}

}  // namespace

ClientRole::ClientRole(Services services)
    : services_(services), readBuffer_(std::make_unique<std::uint8_t[]>(kReadBytes)) {}

ClientRole::~ClientRole() = default;

void ClientRole::CreateWorker(HANDLE stopEvent) {
  worker_.Create(this, &queue_, stopEvent);
}

void ClientRole::ResumeWorker() {
  worker_.Resume();
}

void ClientRole::JoinWorker() {
  worker_.Join();
}

QueueWorker::Pace ClientRole::WorkerPace() const {
  const settings::PacingSettings pacing = Pacing();
  return {.pollMs = pacing.workerWaitMs,
          .boundMs = RetriesWanted() ? kRetryLookMs : INFINITE,
          .pauseMs = pacing.messagePauseMs};
}

void ClientRole::OnMessageRemoved(const std::shared_ptr<Connection>& source) {
  // Both links count against the one account; either may be paused.
  if (!source || !source->account().Removed()) return;
  for (const ServerLink link : {ServerLink::kMain, ServerLink::kBackup}) {
    const std::shared_ptr<Connection> connection = Live(link);
    if (connection && connection->paused()) {
      services_.hubWindow->PostMessage(kResumeMessage, 0, 0);
      return;
    }
  }
}

void ClientRole::SetAddresses(Addresses addresses) {
  MutexLock lock(mutex_);
  addresses_ = std::move(addresses);
}

ClientRole::Addresses ClientRole::CopyAddresses() const {
  MutexLock lock(mutex_);
  return addresses_;
}

void ClientRole::SetPacing(const settings::PacingSettings& pacing) {
  MutexLock lock(mutex_);
  pacing_ = pacing;
}

settings::PacingSettings ClientRole::Pacing() const {
  MutexLock lock(mutex_);
  return pacing_;
}

std::uint64_t ClientRole::ReleaseCount(ServerLink link) const {
  MutexLock lock(mutex_);
  return links_[Index(link)].releases;
}

std::shared_ptr<Connection> ClientRole::Live(ServerLink link) const {
  MutexLock lock(mutex_);
  return links_[Index(link)].connection;
}

bool ClientRole::LinkUp(ServerLink link) const {
  return Live(link) != nullptr;
}

SOCKET ClientRole::LinkSocket(ServerLink link) const {
  MutexLock lock(mutex_);
  return links_[Index(link)].lastSocket;
}

bool ClientRole::Publish(ServerLink link, std::shared_ptr<Connection> connection,
                         std::uint64_t releases) {
  std::shared_ptr<Connection> replaced;
  {
    MutexLock lock(mutex_);
    LinkSlot& slot = links_[Index(link)];
    if (slot.releases != releases) return false;
    // A second attempt while the link is up replaces it; the old connection must not stay open
    // unread and unreachable.
    replaced = std::move(slot.connection);
    slot.lastSocket = connection->sock();
    slot.connection = std::move(connection);
    // Linked: the next loss starts the back-off afresh.
    slot.retryArmed = false;
    slot.nextDelayMs = 0;
  }
  if (replaced) {
    replaced->BeginClose();
    replaced->CloseSocket(true);
  }
  return true;
}

void ClientRole::ReleaseLink(ServerLink link, SOCKET only) {
  std::shared_ptr<Connection> released;
  {
    MutexLock lock(mutex_);
    LinkSlot& slot = links_[Index(link)];
    if (only == INVALID_SOCKET) {
      ++slot.releases;
      slot.retryArmed = false;  // released on purpose: not retried
    }
    if (!slot.connection || (only != INVALID_SOCKET && slot.connection->sock() != only)) return;
    released = std::move(slot.connection);
    if (only != INVALID_SOCKET) ArmRetry(link);
  }
  // Out of the slot first: no thread takes it for a send any more.
  released->BeginClose();
  released->CloseSocket(true);
}

void ClientRole::Release(int type) {
  switch (type) {
    case 0:
      ReleaseLink(ServerLink::kMain);
      qv::Sleep(Pacing().betweenLinksMs);  // always, and without the lock
      ReleaseLink(ServerLink::kBackup);
      queue_.Clear();
      break;
    case 1:
      ReleaseLink(ServerLink::kMain);
      break;
    case 2:
      ReleaseLink(ServerLink::kBackup);
      break;
    default:
      break;
  }
}
