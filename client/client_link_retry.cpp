// The upkeep of the client's links: the keep-alive they get, the server's drop and re-link
// orders on the main link, and the retries of links that went down (link_retries.h).
#include "client/client_links.h"

void ClientLinks::SetUpkeep(const net::KeepAlive& keepAlive,
                            const settings::ReconnectSettings& reconnect) {
  {
    MutexLock lock(mutex_);
    keepAlive_ = keepAlive;
  }
  retries_.Configure(reconnect);
}

void ClientLinks::RetryDueLinks() {
  // A retry connect is bounded more tightly than the described one: it runs on the worker, whose
  // messages wait meanwhile.
  constexpr int kRetryConnectMs = 3000;
  for (const ServerLink link : {ServerLink::kMain, ServerLink::kBackup}) {
    if (!retries_.TakeDue(link, LinkRetries::Clock::now())) continue;
    if (LinkUp(link)) continue;  // linked meanwhile (a re-link order)
    if (context_.Stopping()) return;
    Connect(link, kRetryConnectMs);
  }
}

void ClientLinks::DropMainByOrder() {
  retries_.OrderDrop();
  ReleaseLink(ServerLink::kMain);
}

void ClientLinks::RelinkMainByOrder() {
  retries_.OrderRelink();
  // Blocks this worker while it connects; a failure arms the retry when the settings ask for
  // one, else the next order tries again.
  if (!LinkUp(ServerLink::kMain)) Connect(ServerLink::kMain);
}

void ClientLinks::ArmRetry(ServerLink link) {
  if (!context_.Stopping()) retries_.Arm(link);
}
