// A station that a server would not let speak (an addition for hosts, beside the system's
// interface): who it was, what it claimed to be and why it was refused. A server refuses only
// when its admission or its limits are set (by default every station is answered, as
// described); the refused link gets no answer and is closed.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <qvelsocketctrl/platform/guid.h>

enum class HubRefusalReason : int {
  kUnknownIdentity = 0,      // admission known or bound: neither a device nor a module station
  kSourceNotAllowed = 1,     // admission bound: not from a source allowed for the identity
  kIdentityInUse = 2,        // another live link holds the identity, and the policy refuses
  kUnverified = 3,           // the device database could not be asked
  kCertificateMismatch = 4,  // the TLS certificate names another station
  kTooManyLinks = 5,         // the source holds as many links as it may
  kTooManyNewLinks = 6,      // the source opened as many links this second as it may
  kRegistrationTimeout = 7,  // the link stayed unregistered longer than it may
  kHandshakeFailed = 8,      // the TLS handshake failed (no or a bad certificate, not TLS)
  kHandshakeTimeout = 9,     // the TLS handshake did not finish in time
  kNotRegistered = 10,       // admission known or bound: a command before the link registered
};
inline constexpr std::size_t kHubRefusalReasons = 11;

// The reason's name as the events and the metrics show it ("unknown_identity", ...).
inline std::string_view HubRefusalReasonName(HubRefusalReason reason) {
  constexpr std::array<std::string_view, kHubRefusalReasons> kNames = {
      "unknown_identity",     "source_not_allowed", "identity_in_use",    "unverified",
      "certificate_mismatch", "too_many_links",     "too_many_new_links", "registration_timeout",
      "handshake_failed",     "handshake_timeout",  "not_registered",
  };
  const auto index = static_cast<std::size_t>(reason);
  return index < kNames.size() ? kNames[index] : "unknown";
}

struct HubRefusal {
  sockaddr_in source{};  // the peer's address and port
  bool claimed = false;  // whether it claimed an identity (a registration)
  GUID identity{};       // the identity it registered with, when claimed
  HubRefusalReason reason = HubRefusalReason::kUnknownIdentity;
  std::string detail;  // a few words more (the certificate's identity, the limit), or ""
};
