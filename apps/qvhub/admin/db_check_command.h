// qvhub db check: opens the device database as a station would and says where it is (the
// server of a multi-host URI that answered), what it is, and whether a station can work with it.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

// Adds `check` below `qvhub db`.
void AddDatabaseCheckCommand(CLI::App& database, CommandAction* selected);
