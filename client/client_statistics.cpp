// The client role's counts and links for hosts that watch the hub.
#include "client/client_role.h"

void ClientRole::AddStatistics(HubStatistics* statistics) const {
  statistics->mainLinkUp = LinkUp(ServerLink::kMain);
  statistics->backupLinkUp = LinkUp(ServerLink::kBackup);
  statistics->failovers = context_.counters.failovers.Count();
  statistics->clientQueueDepth = static_cast<std::uint64_t>(context_.queue.Count());
  statistics->clientBackPressurePauses = context_.counters.backPressurePauses.Count();
  statistics->clientTraffic = context_.counters.traffic.Snapshot();
  if (const std::shared_ptr<TlsContext> tls = context_.tls.Get(); tls && statistics->role == 0) {
    statistics->tlsCertificateNotAfter = tls->CertificateNotAfter();
  }
}
