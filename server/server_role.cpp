// The server role's lifetime, its worker and the one close path of a station's link.
#include "server/server_role.h"

#include <utility>

#include "platform/socket.h"
#include "platform/timer.h"
#include "uilib/translate.h"

namespace {

// What each way of ending does, besides taking the link out of the table and closing it.
struct CloseSteps {
  std::optional<LinkInfoKind> line;  // the dialog's connection-information line, if any
  bool markDisabled;                 // the device marked not enabled in the database
};

CloseSteps StepsFor(StationClose reason) {
  switch (reason) {
    case StationClose::kPeerClosed:
    case StationClose::kOperatorBreak:
      return {LinkInfoKind::kDisconnected, true};
    case StationClose::kProbeFailed:
      return {LinkInfoKind::kProbeFailed, true};
    case StationClose::kSendFailed:
      // A failed send does not touch the database.
      return {LinkInfoKind::kSendFailed, false};
    case StationClose::kRegistrationFailed:
      return {LinkInfoKind::kNotRegistered, true};
    case StationClose::kRefused:
      // Told as a refusal of its own; the identity it claimed belongs to another station, whose
      // mark it must not touch.
      return {std::nullopt, false};
    case StationClose::kReplaced:
      // The newcomer with the identity marks it enabled at once.
      return {LinkInfoKind::kDisconnected, false};
  }
  return {LinkInfoKind::kDisconnected, true};
}

// The display text of each kind of line.
const char* LineKey(LinkInfoKind kind) {
  switch (kind) {
    case LinkInfoKind::kRegistered:
      return "IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS";
    case LinkInfoKind::kNotRegistered:
      return "IDS_MATRIXSWITCHSERVER_DEVICECONNECTNOINIT";
    case LinkInfoKind::kDisconnected:
      return "IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT";
    case LinkInfoKind::kProbeFailed:
      return "IDS_MATRIXSWITCHSERVER_DEVICETESTFAILED";
    case LinkInfoKind::kSendFailed:
      return "IDS_UPLOADTASKSET_SERVERSOCKSENDCMDERROR";
  }
  return "IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT";
}

}  // namespace

ServerRole::ServerRole(Services services)
    : services_(services),
      marks_(services.db,
             [this](const tagSocketLinkInfo& link, int flag, DeviceMarks::Outcome outcome,
                    int attempts, const std::string& reason) {
               ReportMark(link, flag, outcome, attempts, reason);
             }),
      readBuffer_(std::make_unique<std::uint8_t[]>(kReadBytes)) {
  services_.dialog->SetLinkSource([this] { return links_.Snapshot(); });
}

ServerRole::~ServerRole() = default;

void ServerRole::CreateWorker(HANDLE stopEvent) {
  worker_.Create(this, &queue_, stopEvent);
}

void ServerRole::ResumeWorker() {
  worker_.Resume();
}

void ServerRole::JoinWorker() {
  worker_.Join();
  marks_.Stop();
}

QueueWorker::Pace ServerRole::WorkerPace() const {
  const settings::PacingSettings pacing = Pacing();
  return {.pollMs = pacing.workerWaitMs, .pauseMs = pacing.messagePauseMs};
}

void ServerRole::SetPacing(const settings::PacingSettings& pacing) {
  MutexLock lock(pacingMutex_);
  pacing_ = pacing;
}

settings::PacingSettings ServerRole::Pacing() const {
  MutexLock lock(pacingMutex_);
  return pacing_;
}

void ServerRole::OnMessageRemoved(const std::shared_ptr<Connection>& source) {
  if (!source) return;
  if (source->account().Removed() && source->paused()) {
    services_.hubWindow->PostMessage(kResumeMessage, static_cast<WPARAM>(source->sock()), 0);
  }
}

bool ServerRole::CloseStation(const std::shared_ptr<Connection>& connection, StationClose reason) {
  if (!links_.Remove(*connection)) return false;
  gate_.OnLinkGone(connection->peer());
  counters_.closed[static_cast<std::size_t>(reason)].Add();
  connection->BeginClose();
  const tagSocketLinkInfo link = connection->LinkInfo();
  const CloseSteps steps = StepsFor(reason);
  if (steps.line) AddInfoLine(*steps.line, link);
  connection->CloseSocket(false);
  if (steps.markDisabled) marks_.Mark(link, 0);
  RequestListRefresh();
  // A descriptor came free: stations waiting to be accepted may be now.
  if (services_.hubWindow->IsOwnerThread() && acceptPaused_) WatchForStations();
  return true;
}

void ServerRole::AddInfoLine(LinkInfoKind kind, const tagSocketLinkInfo& link) {
  services_.dialog->AddLinkInfo(QVFormat(LineKey(kind), {link.strDeviceName, FormatIPAddress(link),
                                                         static_cast<int>(link.sock)}),
                                LinkInfoSubject{kind, link});
}

void ServerRole::ReportMark(const tagSocketLinkInfo& link, int flag, DeviceMarks::Outcome outcome,
                            int attempts, const std::string& reason) {
  const std::string state = QVTranslate(flag != 0 ? "IDS_MATRIXSWITCHSERVER_DEVICEMARKENABLED"
                                                  : "IDS_MATRIXSWITCHSERVER_DEVICEMARKDISABLED",
                                        0, 1);
  const std::string address = FormatIPAddress(link);
  const int sock = static_cast<int>(link.sock);
  switch (outcome) {
    case DeviceMarks::Outcome::kFailing:
      services_.dialog->AddLinkInfo(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICEMARKRETRY",
                                             {link.strDeviceName, address, sock, state, reason}));
      break;
    case DeviceMarks::Outcome::kWritten:
      services_.dialog->AddLinkInfo(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICEMARKWRITTEN",
                                             {link.strDeviceName, address, sock, state, attempts}));
      break;
    case DeviceMarks::Outcome::kGivenUp:
      services_.dialog->AddLinkInfo(
          QVFormat("IDS_MATRIXSWITCHSERVER_DEVICEMARKGIVENUP",
                   {link.strDeviceName, address, sock, state, attempts, reason}));
      break;
  }
}

void ServerRole::Release() {
  // Taken out of the table in one step, so that no other thread uses a link being closed.
  const auto closeAll = [this] {
    for (const std::shared_ptr<Connection>& connection : links_.Clear()) {
      connection->BeginClose();
      connection->CloseSocket(true);
    }
  };
  closeAll();
  qv::KillTimer(services_.hubWindow->GetSafeHwnd(), kAcceptRetryTimer);
  qv::KillTimer(services_.hubWindow->GetSafeHwnd(), kRegistrationTimer);
  if (services_.hubWindow->IsOwnerThread()) acceptPaused_ = acceptEpisode_ = false;
  net::Shutdown(listenSocket_, SD_BOTH);
  net::Close(listenSocket_);
  // A station accepted while this ran (when it runs on a thread other than the window's).
  closeAll();
  gate_.Forget();
  queue_.Clear();
  listening_ = false;
}
