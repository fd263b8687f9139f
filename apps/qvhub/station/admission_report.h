// What a server station says of who may speak: its admission mode and its identity policy, and in
// open mode the warning that any host may register as any station (its limits are in config). The
// status event, the station answer and the readable status all show it. Pure functions: safe to
// call from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include <qvelsocketctrl/hub_refusal.h>
#include <qvelsocketctrl/hub_statistics.h>

// The warning of open mode.
inline constexpr const char* kOpenAdmissionWarning =
    "admission is open: any host that reaches this station's port may register as any station "
    "(qvhub config admission --mode known or bound restricts it)";

// {"mode", "identityInUse", "warning" (open mode only)} of the role in force.
nlohmann::ordered_json AdmissionReportOf(const HubStatistics& statistics);
// "a.b.c.d" and "a.b.c.d:port" of a peer.
std::string SourceAddress(const sockaddr_in& source);
std::string SourceText(const sockaddr_in& source);
// {"listening" (a server's), "certificateExpires" (RFC 3339), "daysLeft", "warning" (within 30
// days, or expired)} of a station on TLS; null for one without.
nlohmann::ordered_json TlsReportOf(const HubStatistics& statistics, std::int64_t nowMs);
// How many days before its end a station's certificate is warned about.
inline constexpr int kCertificateWarningDays = 30;

// The refusal as the refused event's fields: source, address, port, identity (GUID text or
// null), reason, detail.
nlohmann::ordered_json RefusalFields(const HubRefusal& refusal);
