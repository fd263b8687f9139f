// Where a station's hub writes its trace files, found as the hub finds it: the folder named in
// the device database's parameter record, or the home's default log folder when none is named.
// Only on the main thread.
#pragma once

#include <string>

#include "apps/qvhub/common/host_options.h"

// Makes --home the folder in force and fills *dir (ending with "/"). A database that does not
// exist yet is not created: the hub would find no folder named in it. Returns kExitOk or a
// reported status (the database cannot be opened or read).
int StationLogDirectory(const HostOptions& options, std::string* dir);
