// The client links' state and events: the two slots, publishing and releasing a link, the socket
// events on the hub window's thread (a read queues each whole record, a close loses the link),
// the back-pressure resume, and what a link's close does.
#include "client/client_links.h"

#include <qvelsocketctrl/window_messages.h>

#include <fmt/format.h>

#include <cassert>
#include <utility>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include "links/link_entry.h"
#include "platform/file.h"
#include "tls/tls_transport.h"

namespace {

std::size_t Index(ServerLink link) {
  return static_cast<std::size_t>(link);
}

}  // namespace

ClientLinks::ClientLinks(ClientContext& context)
    : context_(context), readBuffer_(std::make_unique<std::uint8_t[]>(kReadBytes)) {}

void ClientLinks::SetParameters(settings::ClientSettings parameters) {
  MutexLock lock(mutex_);
  parameters_ = std::move(parameters);
}

settings::ClientSettings ClientLinks::Parameters() const {
  MutexLock lock(mutex_);
  return parameters_;
}

std::uint64_t ClientLinks::ReleaseCount(ServerLink link) const {
  MutexLock lock(mutex_);
  return slots_[Index(link)].releases;
}

std::shared_ptr<Connection> ClientLinks::Live(ServerLink link) const {
  MutexLock lock(mutex_);
  return slots_[Index(link)].connection;
}

SOCKET ClientLinks::LinkSocket(ServerLink link) const {
  MutexLock lock(mutex_);
  return slots_[Index(link)].lastSocket;
}

ClientLinks::Slot* ClientLinks::SlotOf(const Connection& connection) {
  for (Slot& slot : slots_) {
    if (slot.connection.get() == &connection) return &slot;
  }
  return nullptr;
}

bool ClientLinks::Publish(ServerLink link, std::shared_ptr<Connection> connection,
                          std::uint64_t releases) {
  std::shared_ptr<Connection> replaced;
  {
    MutexLock lock(mutex_);
    Slot& slot = slots_[Index(link)];
    if (slot.releases != releases) return false;
    // A second attempt while the link is up replaces it; the old connection must not stay open
    // unread and unreachable.
    replaced = std::move(slot.connection);
    slot.lastSocket = connection->sock();
    slot.connection = std::move(connection);
  }
  // Linked: the next loss starts the back-off afresh.
  retries_.Disarm(link, true);
  if (replaced) replaced->Close(CloseReason::kReplaced);
  return true;
}

void ClientLinks::ReleaseLink(ServerLink link) {
  std::shared_ptr<Connection> released;
  {
    MutexLock lock(mutex_);
    Slot& slot = slots_[Index(link)];
    ++slot.releases;
    released = std::move(slot.connection);
  }
  retries_.Disarm(link, false);  // released on purpose: not retried
  // Out of the slot first: no thread takes it for a send any more.
  if (released) released->Close(CloseReason::kReleased);
}

void ClientLinks::LoseLink(const std::shared_ptr<Connection>& connection) {
  connection->Close(CloseReason::kPeerClosed);
}

void ClientLinks::OnClose(Connection& connection, CloseReason reason) {
  ServerLink link = ServerLink::kMain;
  {
    MutexLock lock(mutex_);
    Slot* slot = SlotOf(connection);
    if (slot == nullptr) return;  // released or replaced: out of its slot already
    slot->connection.reset();
    if (slot != &slots_[Index(ServerLink::kMain)]) link = ServerLink::kBackup;
  }
  // It went down by itself: retried when the settings ask for it.
  if (reason == CloseReason::kPeerClosed || reason == CloseReason::kSendFailed) ArmRetry(link);
}

void ClientLinks::AddLinkEntries(HubLinkMonitor* entries) const {
  if (const std::shared_ptr<Connection> main = Live(ServerLink::kMain)) {
    entries->push_back(LinkEntryOf(*main, HubLinkKind::kMainServer));
  }
  if (const std::shared_ptr<Connection> backup = Live(ServerLink::kBackup)) {
    entries->push_back(LinkEntryOf(*backup, HubLinkKind::kBackupServer));
  }
}

// ---- the window thread ----

LRESULT ClientLinks::OnSocketEvent(ServerLink link, WPARAM wParam, LPARAM lParam) {
  assert(context_.services.hubWindow->IsOwnerThread());  // the reading side is this thread's
  // An event belongs to the link only while its socket is the link's: one that raced with a
  // release (and a re-link) must not read, or lose, the connection that replaced it.
  const std::shared_ptr<Connection> connection = Live(link);
  if (!connection || static_cast<SOCKET>(wParam) != connection->sock()) return 0;
  switch (WSAGETSELECTEVENT(lParam)) {
    case FD_READ: {
      reading_ = Reading{connection, link};
      const ReadOutcome outcome = connection->ReadAvailable(readBuffer_.get(), kReadBytes);
      reading_.connection.reset();
      // A TLS stream that broke or ended (a record that does not decrypt, the server's alert or
      // its close_notify) may leave the socket open: no close event would come.
      const auto* tls = dynamic_cast<const TlsTransport*>(connection->transport());
      if (tls != nullptr && !tls->Failure().empty()) {
        LoseLink(connection);
        return -1;
      }
      // Records a TLS link holds inside are read next, other events served in between (a paused
      // link's once it resumes); a close that waited for them is done once they are.
      if (connection->HasBufferedInput()) {
        if (!connection->paused()) {
          context_.services.hubWindow->PostMessage(
              link == ServerLink::kMain ? WM_QVEL_CLIENT_SOCKET : WM_QVEL_BACK_CLIENT_SOCKET,
              wParam, WSAMAKESELECTREPLY(FD_READ, 0));
        }
      } else if (closeWhenDrained_[Index(link)] == connection->sock()) {
        closeWhenDrained_[Index(link)] = INVALID_SOCKET;
        LoseLink(connection);
        return 0;
      }
      return outcome == ReadOutcome::kFailed ? -1 : 0;
    }
    case FD_CLOSE:
      // The server closed or reset the link (the error code is not examined). Records a TLS
      // link still holds are read first, as far as the queue takes them; the rest once the
      // paused reader resumes, and the link goes after them.
      reading_ = Reading{connection, link};
      while (!connection->paused() && connection->HasBufferedInput() &&
             connection->ReadAvailable(readBuffer_.get(), kReadBytes) == ReadOutcome::kRead) {
      }
      reading_.connection.reset();
      if (connection->paused() && connection->HasBufferedInput()) {
        closeWhenDrained_[Index(link)] = connection->sock();
        return 0;
      }
      LoseLink(connection);
      return 0;
    default:
      return 0;
  }
}

bool ClientLinks::OnRecord(Connection& connection, const std::uint8_t* image) {
  tagTaskMessageInfo info;  // the empty link, nLinkIndex -1
  DecodeMessageInto(image, info.cmdInfo);
  if (reading_.link == ServerLink::kMain) {
    // The record was whole at the one look this read took at the socket.
    context_.services.trace->Write(
        trace_files::kClientReceive,
        fmt::format("{} Accept message to client is {},cmd is {},task is {},socket is "
                    "{},nCount is {}\r\n",
                    qv::LocalTimeStamp(), GuidToString(info.cmdInfo.guidDevice), info.cmdInfo.nCmd,
                    GuidToString(info.cmdInfo.guidTask), static_cast<int>(connection.sock()), 1));
  }
  // Counted before it is queued, so that the worker's removal of it can never come first.
  const bool full = connection.account().Queued();
  context_.queue.Append(std::move(info), reading_.connection);
  return full;
}

void ClientLinks::OnPaused(Connection& /*connection*/) {
  context_.counters.backPressurePauses.Add();
}

void ClientLinks::OnRecordRemoved() const {
  // Both links count against the one account; either may be paused.
  for (const ServerLink link : {ServerLink::kMain, ServerLink::kBackup}) {
    const std::shared_ptr<Connection> connection = Live(link);
    if (connection && connection->paused()) {
      context_.services.hubWindow->PostMessage(kResumeMessage, 0, 0);
      return;
    }
  }
}

void ClientLinks::ResumeReading() {
  for (const ServerLink link : {ServerLink::kMain, ServerLink::kBackup}) {
    if (const std::shared_ptr<Connection> connection = Live(link)) {
      connection->Resume();
      if (connection->HasBufferedInput()) {
        context_.services.hubWindow->PostMessage(
            link == ServerLink::kMain ? WM_QVEL_CLIENT_SOCKET : WM_QVEL_BACK_CLIENT_SOCKET,
            static_cast<WPARAM>(connection->sock()), WSAMAKESELECTREPLY(FD_READ, 0));
      }
    }
  }
}

bool ClientLinks::OnInternalMessage(UINT msg, WPARAM /*wParam*/, LPARAM /*lParam*/) {
  if (msg != kResumeMessage) return false;
  if (context_.account.AtLowWater()) ResumeReading();
  return true;
}
