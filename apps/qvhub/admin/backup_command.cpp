// qvhub backup and qvhub restore.
//
// A backup is written into a new folder beside DIR and renamed to DIR once every file in it is
// complete and on the disk, so that DIR is a whole backup or none. A restore first moves the
// home's files aside (into HOME/before-restore-TIME/), then puts each copy in place the same
// untorn way; nothing of the home is ever lost.
#include "apps/qvhub/admin/backup_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/db/db_uri.h>
#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/registry.h>
#include "apps/qvhub/admin/state_file_copy.h"
#include "apps/qvhub/admin/station_locks.h"
#include "apps/qvhub/common/database_uri_file.h"
#include "apps/qvhub/common/host_options.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRegistryName = "registry.db";
constexpr const char* kDevicesName = "devices.db";
constexpr const char* kUriName = "database.uri";

const SqliteCopyCheck kRegistryCheck{kRegistryStoreFileId, "a registry store", ""};
const SqliteCopyCheck kDevicesCheck{kDeviceDatabaseFileId, "a device database",
                                    "SELECT count(*) FROM DEVICEINFO"};

// "12 KiB", for the progress lines.
std::string SizeOf(const std::string& path) {
  std::error_code ec;
  const auto bytes = fs::file_size(path, ec);
  if (ec) return "?";
  return bytes < 10 * 1024 ? fmt::format("{} bytes", bytes)
                           : fmt::format("{} KiB", (bytes + 1023) / 1024);
}

void Progress(const std::string& line) {
  std::cout << line << std::endl;
}

// An absolute, normal path (a relative one is taken from the current folder).
bool Absolute(const std::string& path, std::string* absolute, std::string* error) {
  std::error_code ec;
  const fs::path made = fs::absolute(path, ec);
  if (ec) {
    *error = path + ": " + ec.message();
    return false;
  }
  *absolute = made.lexically_normal().string();
  while (absolute->size() > 1 && absolute->back() == '/')
    absolute->pop_back();
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Removes a folder this command made, with what it holds.
void RemoveMade(const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

struct BackupOptions {
  HostOptions host;
  std::string dir;
};

int RunBackup(const BackupOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  DBsSetNode node;
  if (const int status = DatabaseSetNode(options.host, &node); status != kExitOk) return status;
  const std::string home = qv::QvelHome();
  std::string dir, error;
  if (!Absolute(options.dir, &dir, &error)) return Report(kExitUsage, "DIR: " + error);
  if (SameFile(dir, home)) return Report(kExitUsage, "DIR is the home itself: choose a new folder");
  std::error_code ec;
  if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec))) {
    return Report(kExitFailure,
                  dir + " exists and is not an empty folder: a backup goes into a new one");
  }
  const std::optional<FileMode> homeMode = ModeOf(home, &error);
  if (!homeMode) {
    return Report(kExitFailure, error.empty() ? "there is no home " + home +
                                                    " to back up (set QVEL_HOME or use --home DIR)"
                                              : error);
  }

  // Everything is written into a folder of its own beside DIR, renamed to DIR when complete.
  const fs::path target(dir);
  std::string staging =
      (target.parent_path() / ("." + target.filename().string() + ".partial-XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) {
    return Report(kExitFailure,
                  fmt::format("cannot make a folder beside {}: {}", dir, std::strerror(errno)));
  }
  const auto fail = [&](const std::string& why) {
    RemoveMade(staging);
    return Report(kExitFailure, why + "; no backup was written");
  };
  if (::chmod(staging.c_str(), homeMode->permissions) != 0 ||
      (::geteuid() == 0 && ::chown(staging.c_str(), homeMode->owner, homeMode->group) != 0)) {
    return fail(fmt::format("cannot give {} the home's mode: {}", staging, std::strerror(errno)));
  }

  int copied = 0;
  const std::string registry = qv::RegistryFilePath();
  if (const std::optional<FileMode> mode = ModeOf(registry, &error)) {
    Progress(fmt::format("copying the registry store {} ({})", registry, SizeOf(registry)));
    if (!CopySqliteFile(registry, staging + "/" + kRegistryName, *mode, kRegistryCheck, nullptr,
                        &error)) {
      return fail(error);
    }
    ++copied;
  } else if (!error.empty()) {
    return fail(error);
  } else {
    Progress("no registry store in " + home + " (no settings stored yet)");
  }

  if (node.nDBType == kDbTypeSqlite) {
    const std::string devices =
        node.strDatabase.empty() ? qv::DefaultDatabasePath() : node.strDatabase;
    if (const std::optional<FileMode> mode = ModeOf(devices, &error)) {
      Progress(fmt::format("copying the device database {} ({})", devices, SizeOf(devices)));
      std::int64_t count = 0;
      if (!CopySqliteFile(devices, staging + "/" + kDevicesName, *mode, kDevicesCheck, &count,
                          &error)) {
        return fail(error);
      }
      Progress(fmt::format("  {} device{}", count, count == 1 ? "" : "s"));
      ++copied;
      if (devices != qv::DefaultDatabasePath()) {
        Progress("  kept in the backup as its home's own " + std::string(kDevicesName));
      }
    } else if (!error.empty()) {
      return fail(error);
    } else {
      Progress("no device database " + devices + " yet");
    }
  } else {
    Progress("the device database is on PostgreSQL (" + DescribeSetNode(node) +
             "): back it up there (pg_dump); the backup names it as the home does");
    const std::string uriFile = DatabaseUriFilePath();
    if (const std::optional<FileMode> mode = ModeOf(uriFile, &error)) {
      Progress("copying " + uriFile);
      if (!CopySmallFile(uriFile, staging + "/" + kUriName, *mode, &error)) return fail(error);
      ++copied;
    } else if (!error.empty()) {
      return fail(error);
    }
  }
  if (copied == 0) return fail("nothing to back up in " + home);

  if (!SyncFolder(staging, &error)) return fail(error);
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    return fail(fmt::format("cannot name the backup {}: {}", dir, std::strerror(errno)));
  }
  if (!SyncFolder(target.parent_path().string(), &error)) {
    return Report(kExitFailure, error + " (the backup is in " + dir + ")");
  }
  Progress("backup written to " + dir + " (a station opens it as its home with --home " + dir +
           "; qvhub restore " + dir + " puts it back)");
  return kExitOk;
}

struct RestoreOptions {
  HostOptions host;
  std::string dir;
};

// "before-restore-20240501-120000" (a second one in the same second gets "-2", ...).
std::string AsideFolder(const std::string& home) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string folder = home + "/before-restore-" + stamp;
  for (int n = 2; fs::exists(folder); ++n)
    folder = home + "/before-restore-" + stamp + "-" + std::to_string(n);
  return folder;
}

int RunRestore(const RestoreOptions& options) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  const std::string home = qv::QvelHome();
  std::string dir, error;
  if (!Absolute(options.dir, &dir, &error)) return Report(kExitUsage, "DIR: " + error);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Report(kExitFailure, dir + " is not a folder");
  if (SameFile(dir, home)) return Report(kExitUsage, "DIR is the home itself");

  // What the backup holds, each checked before anything changes.
  struct Item {
    const char* name;
    const SqliteCopyCheck* check;  // null: a plain file
  };
  std::vector<Item> items;
  for (const Item& item : {Item{kRegistryName, &kRegistryCheck}, Item{kDevicesName, &kDevicesCheck},
                           Item{kUriName, nullptr}}) {
    const std::string path = dir + "/" + item.name;
    if (!fs::exists(path, ec)) continue;
    if (item.check != nullptr && !CheckSqliteFile(path, *item.check, &error)) {
      return Report(kExitFailure, error + "; nothing was restored");
    }
    items.push_back(item);
  }
  if (items.empty()) {
    return Report(kExitFailure, dir + " is not a backup of a station's home (it holds none of " +
                                    kRegistryName + ", " + kDevicesName + ", " + kUriName + ")");
  }

  StationLocks locks;
  if (!locks.TakeAll(home, &error)) return Report(kExitFailure, error + "; nothing was restored");
  std::string homeError;
  const std::optional<FileMode> homeMode = ModeOf(home, &homeError);
  if (!homeMode) {
    return Report(kExitFailure, homeError.empty() ? "there is no home " + home : homeError);
  }

  // What the home holds now goes aside, with the journals of its SQLite files.
  const std::string aside = AsideFolder(home);
  bool movedAny = false;
  for (const char* name : {kRegistryName, kDevicesName, kUriName}) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const std::string from = home + "/" + name + suffix;
      if (!fs::exists(fs::symlink_status(from, ec))) continue;
      if (!movedAny && ::mkdir(aside.c_str(), 0700) != 0) {
        return Report(kExitFailure, fmt::format("cannot make {}: {}; nothing was restored", aside,
                                                std::strerror(errno)));
      }
      movedAny = true;
      if (::rename(from.c_str(), (aside + "/" + name + suffix).c_str()) != 0) {
        return Report(kExitFailure,
                      fmt::format("cannot move {} aside: {} (what was moved is in {})", from,
                                  std::strerror(errno), aside));
      }
    }
  }
  if (movedAny) Progress("the home's files before the restore are in " + aside);

  for (const Item& item : items) {
    const std::string from = dir + "/" + item.name;
    const std::string to = home + "/" + item.name;
    std::optional<FileMode> mode = ModeOf(from, &error);
    if (!mode) return Report(kExitFailure, error + " (the files before it are in " + aside + ")");
    // Root restores the files for the home's owner (a service user), not for itself.
    mode->owner = homeMode->owner;
    mode->group = homeMode->group;
    Progress(fmt::format("restoring {} ({})", to, SizeOf(from)));
    std::int64_t count = 0;
    const bool ok = item.check != nullptr
                        ? CopySqliteFile(from, to, *mode, *item.check, &count, &error)
                        : CopySmallFile(from, to, *mode, &error);
    if (!ok) {
      return Report(
          kExitFailure,
          error + (movedAny ? " (restore stopped; the home's files before it are in " + aside + ")"
                            : std::string(" (restore stopped)")));
    }
    if (item.check == &kDevicesCheck) {
      Progress(fmt::format("  {} device{}", count, count == 1 ? "" : "s"));
    }
  }
  if (!SyncFolder(home, &error)) return Report(kExitFailure, error);
  std::string uri;
  if (ReadDatabaseUriFile(&uri, &error) && !uri.empty()) {
    DBsSetNode node;
    if (DbUriToSetNode(uri, &node, &error) && node.nDBType == kDbTypeSqlite &&
        !node.strDatabase.empty() && node.strDatabase != qv::DefaultDatabasePath()) {
      Progress("note: " + DatabaseUriFilePath() + " names " + DescribeSetNode(node) +
               ", so stations of this home use that file, not " + home + "/" + kDevicesName);
    }
  }
  Progress("restored " + home + " from " + dir + "; start its stations again");
  return kExitOk;
}

}  // namespace

void AddBackupCommands(CLI::App& app, CommandAction* selected) {
  auto backup = std::make_shared<BackupOptions>();
  CLI::App* backupCommand = app.add_subcommand(
      "backup",
      "copy the home's registry store and SQLite device database (and its database.uri) into "
      "the new folder DIR while its stations run: a consistent snapshot of each, which a station "
      "opens as its home (--home DIR)");
  backupCommand->add_option("DIR", backup->dir, "the new folder (it must not exist, or be empty)")
      ->type_name("DIR")
      ->required()
      ->check(PathText());
  AddHomeOption(*backupCommand, &backup->host);
  AddDatabaseOption(*backupCommand, &backup->host);
  backupCommand->callback(
      [selected, backup] { *selected = [backup] { return RunBackup(*backup); }; });

  auto restore = std::make_shared<RestoreOptions>();
  CLI::App* restoreCommand = app.add_subcommand(
      "restore",
      "put a backup made by qvhub backup back into the home, with every station of the home "
      "stopped; the home's files before it are moved to HOME/before-restore-TIME/");
  restoreCommand->add_option("DIR", restore->dir, "the backup's folder")
      ->type_name("DIR")
      ->required()
      ->check(PathText());
  AddHomeOption(*restoreCommand, &restore->host);
  restoreCommand->callback(
      [selected, restore] { *selected = [restore] { return RunRestore(*restore); }; });
}
