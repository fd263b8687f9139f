// qvhub backup DIR and qvhub restore DIR: a station's home (its registry store, its SQLite device
// database, its database.uri) copied while the station runs, into a folder that a station opens
// as its home (--home DIR); and put back, with every station of the home stopped.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

void AddBackupCommands(CLI::App& app, CommandAction* selected);
