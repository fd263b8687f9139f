// The server role's counts and links for hosts that watch the hub.
#include "links/link_entry.h"
#include "server/server_role.h"

namespace {

std::uint64_t CountOf(const ServerCounters& counters, CloseReason reason) {
  return counters.closed[static_cast<std::size_t>(reason)].Count();
}

}  // namespace

void ServerRole::AddStatistics(HubStatistics* statistics) const {
  statistics->listening = links_.IsListening();
  for (const std::shared_ptr<Connection>& connection : context_.links.Connections()) {
    ++statistics->stationsLinked;
    if (connection->Guid() != GUID{}) ++statistics->stationsRegistered;
    if (connection->paused()) ++statistics->stationsPaused;
  }
  statistics->stationsAccepted = context_.counters.accepted.Count();
  statistics->registrationsAnswered = context_.counters.registrationsAnswered.Count();
  statistics->registrationsRefused = context_.counters.registrationsRefused.Count();
  statistics->registrationsFailed = context_.counters.registrationsFailed.Count();
  statistics->closedByStation = CountOf(context_.counters, CloseReason::kPeerClosed);
  statistics->closedByTimeout = context_.counters.closedByTimeout.Count();
  statistics->closedByOperator = CountOf(context_.counters, CloseReason::kOperatorBreak);
  statistics->closedByProbe = CountOf(context_.counters, CloseReason::kProbeFailed);
  statistics->closedBySendFailure = CountOf(context_.counters, CloseReason::kSendFailed);
  statistics->closedByRegistrationFailure =
      CountOf(context_.counters, CloseReason::kRegistrationFailed);
  statistics->closedByRefusal = CountOf(context_.counters, CloseReason::kRefused);
  statistics->closedByReplacement = CountOf(context_.counters, CloseReason::kReplaced);
  const settings::AdmissionSettings admission = context_.gate.Admission();
  statistics->admissionMode = admission.mode;
  statistics->identityInUse = admission.identityInUse;
  statistics->refusals = context_.gate.Counts();
  statistics->tlsListening = links_.IsTlsListening();
  if (const std::shared_ptr<TlsContext> tls = context_.tls.Get(); tls && statistics->tlsListening) {
    statistics->tlsCertificateNotAfter = tls->CertificateNotAfter();
  }
  statistics->recordsWithoutIdentity = context_.counters.recordsWithoutIdentity.Count();
  statistics->serverQueueDepth = static_cast<std::uint64_t>(context_.queue.Count());
  statistics->serverBackPressurePauses = context_.counters.backPressurePauses.Count();
  statistics->serverTraffic = context_.counters.traffic.Snapshot();
}

void ServerRole::AddLinkEntries(HubLinkMonitor* links) const {
  for (const std::shared_ptr<Connection>& connection : context_.links.Connections()) {
    links->push_back(LinkEntryOf(*connection, HubLinkKind::kStation));
  }
}
