// Mutual TLS on the links, as the registry store keeps it (the key "Tls"): the station's
// certificate, its private key and the network's CA certificate (paths), whether a server
// listens for TLS on a port of its own and on the plain port, and the handshake's time-out; and
// in a client parameter set, whether its links go over TLS. Off by default: a server listens on
// the plain port alone and a client links in the plain protocol.
// Functions are safe to call from any thread (the registry store serialises itself).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <cstdint>
#include <span>
#include <string>

#include <qvelsocketctrl/settings.h>

namespace settings {

inline constexpr const char* kTlsKeyName = "Tls";
inline constexpr const char* kTlsCertificate = "certificate";
inline constexpr const char* kTlsPrivateKey = "key";
inline constexpr const char* kTlsCa = "ca";
inline constexpr const char* kTlsListen = "listen";
inline constexpr const char* kTlsPort = "port";
inline constexpr const char* kTlsPlain = "plain";
inline constexpr const char* kTlsHandshakeTimeout = "handshaketimeout";
// The value of a client parameter set that puts its links over TLS (0 or 1).
inline constexpr const char* kClientTls = "tls";

struct QVEL_EXPORT TlsSettings {
  std::string certificate;   // PEM: the station's certificate (and any intermediates after it)
  std::string privateKey;    // PEM: its key, readable by the station's user only
  std::string ca;            // PEM: the network's CA certificate, which every peer is checked by
  bool listen = false;       // a server listens for TLS on port
  std::int32_t port = 5001;  // the TLS port of a server, 1 to 65535
  bool plain = true;         // a server listens on the plain port 5000 too
  std::int32_t handshakeTimeoutMs = 10000;  // 100 to 600000
  bool operator==(const TlsSettings&) const = default;
};
QVEL_EXPORT std::string TlsKeyPath();
// A missing value is its default; a number out of range is its default and named in the report.
QVEL_EXPORT TlsSettings ReadTlsSettings(ReadReport* report);
QVEL_EXPORT LSTATUS WriteTlsSettings(const TlsSettings& values);
QVEL_EXPORT std::span<const NumberRange> TlsRanges();

// Whether client parameter set `set` links over TLS (a missing value: no).
QVEL_EXPORT bool ReadClientUsesTls(int set, ReadReport* report);
QVEL_EXPORT LSTATUS WriteClientUsesTls(int set, bool tls);

}  // namespace settings
