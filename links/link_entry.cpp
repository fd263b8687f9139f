// A connection's monitoring entry.
#include "links/link_entry.h"

// The counters, the identity and the paused flag are read one after another, not under one lock,
// so an entry may combine slightly different moments.
HubLinkEntry LinkEntryOf(const Connection& connection, HubLinkKind kind) {
  const ConnectionCounters counters = connection.Counters();
  HubLinkEntry entry;
  entry.kind = kind;
  entry.link = connection.LinkInfo();
  entry.connectedAtMs = counters.connectedAtMs;
  entry.lastActivityMs = counters.lastActivityMs;
  entry.recordsIn = counters.recordsIn;
  entry.bytesIn = counters.bytesIn;
  entry.recordsOut = counters.recordsOut;
  entry.bytesOut = counters.bytesOut;
  entry.paused = connection.paused();
  return entry;
}
