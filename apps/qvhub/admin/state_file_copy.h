// Copies of a station's state files that are never torn: a SQLite file (the registry store, the
// device database) through SQLite's online backup API, which copies one consistent snapshot while
// other processes go on writing it; a small plain file (database.uri) whole. Each copy is written
// beside its target under a temporary name, given the mode (and, for root, the owner) it must
// have, flushed to the disk and only then renamed into place.
// Only on the main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// Who a copy belongs to and what it may be used for.
struct FileMode {
  mode_t permissions = 0600;  // the bits of 07777
  uid_t owner = 0;
  gid_t group = 0;
};

// The mode, owner and group of an existing file (nullopt when it cannot be read, *error says
// why; ENOENT leaves *error empty).
std::optional<FileMode> ModeOf(const std::string& path, std::string* error);

// What a SQLite copy must be.
struct SqliteCopyCheck {
  std::int32_t applicationId;  // PRAGMA application_id of the file's kind
  const char* kind;            // "a registry store", for messages
  const char* countSql;        // a count to report ("" for none), e.g. of the devices
};

// Copies the SQLite file `from` into `to` (which must not exist), with the given mode: one
// snapshot of it as committed (a writer holding it longer than a few seconds is waited for, then
// given up), checked (quick_check, application id) before it is renamed into place. *count gets
// the result of countSql on the copy. False with a one-line reason; nothing is left at `to`.
bool CopySqliteFile(const std::string& from, const std::string& to, const FileMode& mode,
                    const SqliteCopyCheck& check, std::int64_t* count, std::string* error);

// Checks that a SQLite file is whole and of the kind (false with the reason).
bool CheckSqliteFile(const std::string& path, const SqliteCopyCheck& check, std::string* error);

// Copies a small regular file whole into `to` (which must not exist) with the given mode.
bool CopySmallFile(const std::string& from, const std::string& to, const FileMode& mode,
                   std::string* error);

// Flushes a folder's entries (after a rename into it) to the disk.
bool SyncFolder(const std::string& path, std::string* error);
