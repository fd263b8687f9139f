// How qvhub words a registry store that could not be read or written: one text for every
// command (config, server, client), so that the same fault reads the same everywhere.
// Only on the main thread.
#pragma once

#include <string>

#include <qvelsocketctrl/platform/registry.h>

// Reports "cannot ACTION in the registry store PATH: REASON" (with the rights hint when access
// was denied) and returns kExitFailure. `action` is like "read the listening address".
int ReportRegistryFailure(const std::string& action, LSTATUS status);
