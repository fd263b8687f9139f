// A connection as a host that watches the hub sees it (links/hub_statistics.h).
// Safe to call from any thread (it reads what Connection offers to any thread).
#pragma once

#include <qvelsocketctrl/hub_statistics.h>
#include "links/connection.h"

HubLinkEntry LinkEntryOf(const Connection& connection, HubLinkKind kind);
