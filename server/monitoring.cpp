// The server role's counts and links for hosts that watch the hub.
#include "links/link_entry.h"
#include "server/server_role.h"

namespace {

// The enum value is the array index, from kPeerClosed at 0 to kRegistrationFailed at 4, so a new
// reason needs kCloseReasons raised with it.
std::uint64_t CountOf(const ServerCounters& counters, StationClose reason) {
  return counters.closed[static_cast<std::size_t>(reason)].Count();
}

}  // namespace

void ServerRole::AddStatistics(HubStatistics* statistics) const {
  statistics->listening = listening_.load();
  for (const std::shared_ptr<Connection>& connection : links_.Connections()) {
    ++statistics->stationsLinked;
    if (connection->Guid() != GUID{}) ++statistics->stationsRegistered;
    if (connection->paused()) ++statistics->stationsPaused;
  }
  statistics->stationsAccepted = counters_.accepted.Count();
  statistics->registrationsAnswered = counters_.registrationsAnswered.Count();
  statistics->registrationsRefused = counters_.registrationsRefused.Count();
  statistics->registrationsFailed = counters_.registrationsFailed.Count();
  statistics->closedByStation = CountOf(counters_, StationClose::kPeerClosed);
  statistics->closedByOperator = CountOf(counters_, StationClose::kOperatorBreak);
  statistics->closedByProbe = CountOf(counters_, StationClose::kProbeFailed);
  statistics->closedBySendFailure = CountOf(counters_, StationClose::kSendFailed);
  statistics->closedByRegistrationFailure = CountOf(counters_, StationClose::kRegistrationFailed);
  statistics->closedByRefusal = CountOf(counters_, StationClose::kRefused);
  statistics->closedByReplacement = CountOf(counters_, StationClose::kReplaced);
  const settings::AdmissionSettings admission = gate_.Admission();
  statistics->admissionMode = admission.mode;
  statistics->identityInUse = admission.identityInUse;
  statistics->refusals = gate_.Counts();
  statistics->recordsWithoutIdentity = counters_.recordsWithoutIdentity.Count();
  statistics->serverQueueDepth = static_cast<std::uint64_t>(queue_.Count());
  statistics->serverBackPressurePauses = counters_.backPressurePauses.Count();
  statistics->serverTraffic = counters_.traffic.Snapshot();
}

// Reads the table separately from AddStatistics, so the entries can differ in number from
// stationsLinked.
void ServerRole::AddLinkEntries(HubLinkMonitor* links) const {
  for (const std::shared_ptr<Connection>& connection : links_.Connections()) {
    links->push_back(LinkEntryOf(*connection, HubLinkKind::kStation));
  }
}
