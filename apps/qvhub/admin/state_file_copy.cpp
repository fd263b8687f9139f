// Untorn copies of the station's state files.
#include "apps/qvhub/admin/state_file_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kBusyWaitMs = 200;                       // per attempt to read the source
constexpr auto kLockedFor = std::chrono::seconds(10);  // a writer holding it longer: given up
constexpr off_t kMaxSmallFileBytes = 64 * 1024;

std::string Reason(int error) {
  return std::strerror(error);
}

// A file name beside `to` that no one else uses.
std::string TemporaryBeside(const std::string& to) {
  const std::size_t slash = to.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash);
  const std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
  return fmt::format("{}/.{}.copy-{}", folder, name, ::getpid());
}

// Gives the file its mode (and its owner, when this process may), flushes it, and renames it to
// `to`, which must not exist (link + unlink: a rename would replace one that appeared meanwhile).
bool Settle(const std::string& temporary, const std::string& to, const FileMode& mode,
            std::string* error) {
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = fmt::format("cannot open {}: {}", temporary, Reason(errno));
    return false;
  }
  bool ok = true;
  if (::geteuid() == 0 && ::fchown(fd, mode.owner, mode.group) != 0) {
    *error = fmt::format("cannot give {} its owner: {}", to, Reason(errno));
    ok = false;
  }
  if (ok && ::fchmod(fd, mode.permissions & 07777) != 0) {
    *error = fmt::format("cannot give {} its mode {:04o}: {}", to, mode.permissions & 07777,
                         Reason(errno));
    ok = false;
  }
  if (ok && ::fsync(fd) != 0) {
    *error = fmt::format("cannot write {} to the disk: {}", to, Reason(errno));
    ok = false;
  }
  ::close(fd);
  if (ok && ::link(temporary.c_str(), to.c_str()) != 0) {
    *error = errno == EEXIST ? fmt::format("{} exists already", to)
                             : fmt::format("cannot write {}: {}", to, Reason(errno));
    ok = false;
  }
  ::unlink(temporary.c_str());
  return ok;
}

// The first column of the first row of a query, as text ("" when none).
bool QueryText(sqlite3* db, const char* sql, std::string* text) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
  const int rc = sqlite3_step(statement);
  text->clear();
  if (rc == SQLITE_ROW) {
    const auto* value = sqlite3_column_text(statement, 0);
    if (value != nullptr) *text = reinterpret_cast<const char*>(value);
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool Check(sqlite3* db, const std::string& path, const SqliteCopyCheck& check, std::int64_t* count,
           std::string* error) {
  std::string text;
  if (!QueryText(db, "PRAGMA quick_check", &text) || text != "ok") {
    *error = fmt::format("{} is damaged ({})", path, text.empty() ? sqlite3_errmsg(db) : text);
    return false;
  }
  if (!QueryText(db, "PRAGMA application_id", &text) ||
      text != std::to_string(check.applicationId)) {
    *error = fmt::format("{} is not {}", path, check.kind);
    return false;
  }
  if (count != nullptr && check.countSql[0] != '\0') {
    if (!QueryText(db, check.countSql, &text)) {
      *error = fmt::format("{}: {}", path, sqlite3_errmsg(db));
      return false;
    }
    *count = std::strtoll(text.c_str(), nullptr, 10);
  }
  return true;
}

}  // namespace

std::optional<FileMode> ModeOf(const std::string& path, std::string* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error->clear();
    if (errno != ENOENT) *error = fmt::format("cannot look at {}: {}", path, Reason(errno));
    return std::nullopt;
  }
  return FileMode{static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid};
}

bool CopySqliteFile(const std::string& from, const std::string& to, const FileMode& mode,
                    const SqliteCopyCheck& check, std::int64_t* count, std::string* error) {
  const std::string temporary = TemporaryBeside(to);
  ::unlink(temporary.c_str());
  sqlite3* source = nullptr;
  sqlite3* copy = nullptr;
  const auto fail = [&](std::string why) {
    *error = std::move(why);
    sqlite3_close_v2(copy);
    sqlite3_close_v2(source);
    ::unlink(temporary.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      ::unlink((temporary + suffix).c_str());
    return false;
  };
  // Read-write without create, as any user of the file opens it (a reader of a WAL file shares
  // its index); nothing is written to it.
  if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return fail(fmt::format("cannot open {}: {}", from, sqlite3_errmsg(source)));
  }
  sqlite3_busy_timeout(source, kBusyWaitMs);
  if (sqlite3_open_v2(temporary.c_str(), &copy,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                      nullptr) != SQLITE_OK) {
    return fail(fmt::format("cannot write beside {}: {}", to, sqlite3_errmsg(copy)));
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockedFor;
  for (;;) {
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (backup == nullptr)
      return fail(fmt::format("cannot copy {}: {}", from, sqlite3_errmsg(copy)));
    // The whole file in one step: one snapshot, never pages of two moments.
    int rc = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE) rc = finished;
    if (rc == SQLITE_OK) break;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      return fail(
          fmt::format("{} stayed locked by a writer for {} s; try again", from,
                      std::chrono::duration_cast<std::chrono::seconds>(kLockedFor).count()));
    }
    return fail(fmt::format("cannot copy {}: {}", from, sqlite3_errstr(rc)));
  }
  sqlite3_close_v2(source);
  source = nullptr;
  if (!Check(copy, from, check, count, error)) return fail(*error);
  // Closing the last connection folds its journal into the file.
  if (sqlite3_close(copy) != SQLITE_OK) {
    return fail(fmt::format("cannot finish the copy of {}: {}", from, sqlite3_errmsg(copy)));
  }
  copy = nullptr;
  return Settle(temporary, to, mode, error);
}

bool CheckSqliteFile(const std::string& path, const SqliteCopyCheck& check, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = fmt::format("cannot open {}: {}", path, sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return false;
  }
  const bool ok = Check(db, path, check, nullptr, error);
  sqlite3_close_v2(db);
  return ok;
}

bool CopySmallFile(const std::string& from, const std::string& to, const FileMode& mode,
                   std::string* error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) {
    *error = fmt::format("cannot read {}: {}", from, Reason(errno));
    return false;
  }
  struct stat info {};
  std::string text;
  std::string why;
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = fmt::format("{} is not a regular file", from);
  } else if (info.st_size > kMaxSmallFileBytes) {
    why = fmt::format("{} is longer than 64 KiB", from);
  } else {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(in, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    if (got < 0) why = fmt::format("cannot read {}: {}", from, Reason(errno));
  }
  ::close(in);
  if (!why.empty()) {
    *error = why;
    return false;
  }
  const std::string temporary = TemporaryBeside(to);
  ::unlink(temporary.c_str());
  // Made the owner's alone until it has its mode: it may hold a password.
  const int out =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    *error = fmt::format("cannot write beside {}: {}", to, Reason(errno));
    return false;
  }
  const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int writeError = errno;
  ::close(out);
  if (!written) {
    ::unlink(temporary.c_str());
    *error = fmt::format("cannot write {}: {}", to, Reason(writeError));
    return false;
  }
  return Settle(temporary, to, mode, error);
}

bool SyncFolder(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    *error = fmt::format("cannot write {} to the disk: {}", path, Reason(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}
