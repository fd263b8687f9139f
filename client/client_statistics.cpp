// The client role's counts and links for hosts that watch the hub.
#include "client/client_role.h"
#include "links/link_entry.h"

void ClientRole::AddStatistics(HubStatistics* statistics) const {
  statistics->mainLinkUp = LinkUp(ServerLink::kMain);
  statistics->backupLinkUp = LinkUp(ServerLink::kBackup);
  statistics->failovers = counters_.failovers.Count();
  statistics->clientQueueDepth = static_cast<std::uint64_t>(queue_.Count());
  statistics->clientBackPressurePauses = counters_.backPressurePauses.Count();
  statistics->clientTraffic = counters_.traffic.Snapshot();
}

void ClientRole::AddLinkEntries(HubLinkMonitor* links) const {
  if (const std::shared_ptr<Connection> main = Live(ServerLink::kMain)) {
    links->push_back(LinkEntryOf(*main, HubLinkKind::kMainServer));
  }
  if (const std::shared_ptr<Connection> backup = Live(ServerLink::kBackup)) {
    links->push_back(LinkEntryOf(*backup, HubLinkKind::kBackupServer));
  }
}
