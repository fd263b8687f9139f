// The station's state folder, QVEL_HOME: the registry store, the default device database and
// the default log directory live there.
// Safe to call from any thread; set the override before other threads start using the paths.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <string>

// The default when neither an override nor QVEL_HOME is set.
inline constexpr const char* kDefaultQvelHome = "/var/lib/qvelsocketctrl";

namespace qv {

// The folder in force: the override (qvhub's --home), else $QVEL_HOME, else the default.
// Never ends with "/" (unless it is "/").
QVEL_EXPORT std::string QvelHome();
// Makes `dir` the folder in force for this process, whatever QVEL_HOME says. Empty clears it.
QVEL_EXPORT void SetQvelHomeOverride(std::string dir);

// Creates the folder in force (and its parents) when missing. False with a one-line reason
// ("cannot create DIR: Permission denied") when it cannot be created or is not a folder.
QVEL_EXPORT bool EnsureQvelHome(std::string* error);

// $QVEL_HOME/registry.db: the HKEY_LOCAL_MACHINE store.
QVEL_EXPORT std::string RegistryFilePath();
// $QVEL_HOME/devices.db: the device database when the settings name no other.
QVEL_EXPORT std::string DefaultDatabasePath();
// $QVEL_HOME/logs/: the trace folder when the database's parameter record names none.
QVEL_EXPORT std::string DefaultLogDirectory();

}  // namespace qv
