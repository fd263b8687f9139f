// What a hub tells a host that watches it (an addition for hosts, beside the system's
// interface): its counters since it was made and the state of its links now, as plain values.
// A copy is independent of the hub; one thread at a time per object.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <qvelsocketctrl/hub_refusal.h>
#include <qvelsocketctrl/link_info.h>

// The traffic of one role's links, counted as it happens.
struct HubTraffic {
  std::uint64_t recordsIn = 0;     // whole records read
  std::uint64_t bytesIn = 0;       // bytes read (a record begun included)
  std::uint64_t recordsOut = 0;    // whole images delivered
  std::uint64_t bytesOut = 0;      // bytes of the delivered images
  std::uint64_t sendFailures = 0;  // sends that did not deliver their image (every attempt)
};

struct HubStatistics {
  int role = 2;  // the role in force: 0 client, 1 server, 2 no socket work

  // ---- the server role ----
  bool listening = false;
  std::uint64_t stationsLinked = 0;      // links in the table now
  std::uint64_t stationsRegistered = 0;  // of them, those whose station has registered
  std::uint64_t stationsPaused = 0;      // of them, those not read for back-pressure
  std::uint64_t stationsAccepted = 0;    // links accepted since the hub was made
  std::uint64_t registrationsAnswered = 0;
  std::uint64_t registrationsRefused = 0;  // the link had gone before it could be named
  std::uint64_t registrationsFailed = 0;   // the answer could not be sent
  // Links ended, by why (the close path's reasons).
  std::uint64_t closedByStation = 0;      // the station closed or reset its link
  std::uint64_t closedByTimeout = 0;      // of those, found gone by keep-alive or user time-out
  std::uint64_t closedByOperator = 0;     // the break-link button
  std::uint64_t closedByProbe = 0;        // the probe could not reach the station: dead stations
  std::uint64_t closedBySendFailure = 0;  // a send to the station failed
  std::uint64_t closedByRegistrationFailure = 0;
  std::uint64_t closedByRefusal = 0;      // admission or a limit refused the link
  std::uint64_t closedByReplacement = 0;  // a newcomer with its identity replaced it
  // Who may speak, as the role runs by (settings::AdmissionMode, settings::IdentityInUse) and
  // what it refused, by reason (HubRefusalReason is the index).
  int admissionMode = 0;
  int identityInUse = 0;
  std::array<std::uint64_t, kHubRefusalReasons> refusals{};
  // TLS of the role in force: a server listening for it; the station's own certificate's end
  // (Unix time, 0 without TLS).
  bool tlsListening = false;
  std::int64_t tlsCertificateNotAfter = 0;
  std::uint64_t recordsWithoutIdentity = 0;  // dropped at receipt: no station GUID in them
  std::uint64_t serverQueueDepth = 0;        // messages waiting for the server worker
  std::uint64_t serverBackPressurePauses = 0;
  HubTraffic serverTraffic;

  // ---- the client role ----
  bool mainLinkUp = false;
  bool backupLinkUp = false;
  std::uint64_t failovers = 0;  // sends that went to the backup server instead of the main one
  std::uint64_t clientQueueDepth = 0;
  std::uint64_t clientBackPressurePauses = 0;
  HubTraffic clientTraffic;

  // ---- the trace files ----
  std::uint64_t traceLinesWritten = 0;
  std::uint64_t traceLinesLost = 0;  // lines a trace file could not take
};

// Which of the hub's links an entry is.
enum class HubLinkKind {
  kStation = 0,       // a station's link on a server
  kMainServer = 1,    // a client's link to its main server
  kBackupServer = 2,  // a client's link to its backup server
};

// One link of the hub now. Times are milliseconds since the Unix epoch.
struct HubLinkEntry {
  HubLinkKind kind = HubLinkKind::kStation;
  // The socket, the peer's address and the identity: a station's once it has registered; on a
  // client's links the station's own, as it announced itself.
  tagSocketLinkInfo link;
  std::int64_t connectedAtMs = 0;
  std::int64_t lastActivityMs = 0;  // the last record read or image delivered
  std::uint64_t recordsIn = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t recordsOut = 0;
  std::uint64_t bytesOut = 0;
  bool paused = false;  // not read for back-pressure until its records drain
};

using HubLinkMonitor = std::vector<HubLinkEntry>;
