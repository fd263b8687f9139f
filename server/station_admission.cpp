// Who may speak, on the server: whether a registering identity is answered (the admission mode,
// its allowed sources, an identity that a live link holds already), the refusal of one that is
// not, and the close of links that stay unregistered longer than they may.
#include <fmt/format.h>

#include "server/station_admission.h"

#include <qvelsocketctrl/settings.h>
#include "platform/address_block.h"
#include "server/station_links.h"
#include "tls/tls_transport.h"

namespace {

// The index of a module station's identity in settings::ModuleStations(), or -1.
int ModuleIndexOf(const GUID& identity) {
  int index = 0;
  for (const settings::ModuleStation& module : settings::ModuleStations()) {
    if (qv::GuidFromText(module.identity).value_or(GUID{}) == identity) return index;
    ++index;
  }
  return -1;
}

}  // namespace

StationAdmission::StationAdmission(ServerContext& context, StationLinks& links)
    : context_(context), links_(links) {}

std::optional<HubRefusalReason> StationAdmission::Admit(
    const std::shared_ptr<Connection>& connection, const tagSocketLinkInfo& link, bool known,
    bool lookupFailed, std::string* detail) {
  const GatePolicy policy = context_.gate.Policy();
  const settings::AdmissionMode mode = policy.admission.Mode();
  const GUID& identity = link.guidDevice;
  if (mode != settings::AdmissionMode::kOpen) {
    // A database that cannot be asked proves nothing: the station is not let in on trust.
    if (!known) {
      if (lookupFailed) *detail = "the device database could not be asked";
      return lookupFailed ? HubRefusalReason::kUnverified : HubRefusalReason::kUnknownIdentity;
    }
    // Over TLS the certificate proves who the station is: it must name the identity registered.
    if (const auto* tls = dynamic_cast<const TlsTransport*>(connection->transport())) {
      const CertificateIdentity certified = tls->PeerIdentity();
      if (!IdentityMatches(certified, identity, link.strDeviceName)) {
        *detail = "the certificate names " + IdentityText(certified);
        return HubRefusalReason::kCertificateMismatch;
      }
    }
    if (mode == settings::AdmissionMode::kBound) {
      std::vector<net::AddressBlock> sources;
      const int module = ModuleIndexOf(identity);
      if (module >= 0) {
        if (static_cast<std::size_t>(module) < policy.moduleSources.size()) {
          sources = policy.moduleSources[static_cast<std::size_t>(module)];
        }
      } else {
        std::vector<std::string> texts;
        if (!context_.services.db->GetDeviceSources(identity, &texts).ok()) {
          *detail = "the device database could not be asked";
          return HubRefusalReason::kUnverified;
        }
        for (const std::string& text : texts) {
          if (auto block = net::ParseAddressBlock(text, nullptr)) sources.push_back(*block);
        }
      }
      if (!net::AnyBlockContains(sources, link.addr.sin_addr)) {
        *detail = sources.empty() ? "no source is allowed for the identity"
                                  : "allowed: " + net::AddressBlocksText(sources);
        return HubRefusalReason::kSourceNotAllowed;
      }
    }
  }
  const settings::IdentityInUse inUse = policy.admission.InUse();
  if (inUse == settings::IdentityInUse::kAllow) return std::nullopt;
  const std::vector<std::shared_ptr<Connection>> holders =
      context_.links.OthersWithStation(identity, connection.get());
  if (holders.empty()) return std::nullopt;
  if (inUse == settings::IdentityInUse::kRefuse) {
    *detail = fmt::format("held by the link from {}", net::AddressText(holders.front()->peer()));
    return HubRefusalReason::kIdentityInUse;
  }
  for (const std::shared_ptr<Connection>& holder : holders)
    links_.CloseStation(holder, CloseReason::kReplaced);
  return std::nullopt;
}

void StationLinks::Refuse(const std::shared_ptr<Connection>& connection, HubRefusalReason reason,
                          const GUID* identity, std::string detail) {
  HubRefusal refusal;
  refusal.source = connection->peer();
  refusal.claimed = identity != nullptr;
  if (identity != nullptr) refusal.identity = *identity;
  refusal.reason = reason;
  refusal.detail = std::move(detail);
  // Reported only by the caller that ends the link, so that a refusal is told once.
  if (CloseStation(connection, CloseReason::kRefused)) context_.gate.Report(refusal);
}

void StationLinks::CloseUnregistered() {
  for (const std::shared_ptr<Connection>& connection : context_.gate.TakeExpired(SteadyClockMs())) {
    if (!qv::IsNullGuid(connection->Guid())) continue;  // it registered in time
    Refuse(connection, HubRefusalReason::kRegistrationTimeout, nullptr,
           fmt::format("{} s", context_.gate.Policy().limits.unregisteredSeconds));
  }
}
