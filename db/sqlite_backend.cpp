// The embedded back end: one SQLite file in WAL mode (readers and one writer at a time, across
// processes), waiting for another writer as long as the component's busy wait says.
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <qvelsocketctrl/platform/home.h>
#include "db/backend.h"

namespace {

constexpr const char* kHomeHint = " (set QVEL_HOME to a folder you can write)";
constexpr std::int64_t kApplicationId = kDeviceDatabaseFileId;  // tells our files from others

bool IsPermissionErrno(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// SQLite writes "?NNN" where PostgreSQL writes "$NNN"; the statements are our own text.
std::string ToSqlitePlaceholders(std::string_view sql) {
  std::string out(sql);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '1' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

class SqliteBackend final : public DbBackend {
 public:
  explicit SqliteBackend(std::string path) : path_(std::move(path)) {}
  ~SqliteBackend() override { Disconnect(); }

  DbStatus Connect() override {
    if (db_ != nullptr) return DbStatus::Ok();
    if (path_.empty()) {
      // The default file lives in QVEL_HOME, which is created on first use.
      std::string error;
      if (!qv::EnsureQvelHome(&error)) {
        return DbStatus::Fail(DbError::kAccessDenied, error + kHomeHint);
      }
      path_ = qv::DefaultDatabasePath();
      in_home_ = true;
    }
    const int rc =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) return Abandon(Fail(rc));
    sqlite3_busy_timeout(db_, busyWaitMs_);
    sqlite3_extended_result_codes(db_, 1);

    DbRows rows;
    DbStatus status = Run("PRAGMA application_id", {}, &rows, nullptr);
    if (!status.ok()) return Abandon(status);
    const std::string id = rows.empty() ? "0" : rows[0][0];
    if (id != "0" && id != std::to_string(kApplicationId)) {
      return Abandon(
          DbStatus::Fail(DbError::kNotADatabase, Describe() + " is a database of another program"));
    }
    if (id == "0") {
      status = Run("SELECT count(*) FROM sqlite_schema", {}, &rows, nullptr);
      if (!status.ok()) return Abandon(status);
      if (rows.empty() || rows[0][0] != "0") {
        return Abandon(DbStatus::Fail(DbError::kNotADatabase,
                                      Describe() + " is a database of another program"));
      }
    }
    if (sqlite3_db_readonly(db_, "main") != 1) {
      status = Run("PRAGMA journal_mode = WAL", {}, nullptr, nullptr);
      if (!status.ok()) return Abandon(status);
      status = Run("PRAGMA synchronous = NORMAL", {}, nullptr, nullptr);
      if (!status.ok()) return Abandon(status);
    }
    return DbStatus::Ok();
  }

  bool IsConnected() const override { return db_ != nullptr; }

  void SetBusyWait(int milliseconds) override {
    busyWaitMs_ = milliseconds;
    if (db_ != nullptr) sqlite3_busy_timeout(db_, busyWaitMs_);
  }

  void Disconnect() override {
    if (db_ == nullptr) return;
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  DbStatus Run(std::string_view sql, const std::vector<DbParam>& params, DbRows* rows,
               std::int64_t* changed) override {
    if (db_ == nullptr) return DbStatus::Fail(DbError::kUnreachable, Describe() + " is not open");
    if (rows != nullptr) rows->clear();
    const std::string text = ToSqlitePlaceholders(sql);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return Fail(rc);
    for (std::size_t i = 0; i < params.size() && rc == SQLITE_OK; ++i) {
      const int index = static_cast<int>(i + 1);
      if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt, index, *number);
      } else {
        const std::string& value = std::get<std::string>(params[i]);
        rc = sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT);
      }
    }
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW) break;
      if (rows == nullptr) continue;
      std::vector<std::string>& row = rows->emplace_back();
      for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
        const auto* value = sqlite3_column_text(stmt, column);
        row.emplace_back(value == nullptr ? "" : reinterpret_cast<const char*>(value),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      }
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return Fail(rc);
    if (changed != nullptr) *changed = sqlite3_changes64(db_);
    return DbStatus::Ok();
  }

  DbStatus BeginSchemaChange() override { return BeginWrite(); }
  DbStatus BeginWrite() override { return Run("BEGIN IMMEDIATE", {}, nullptr, nullptr); }
  DbStatus Commit() override { return Run("COMMIT", {}, nullptr, nullptr); }
  void Rollback() override {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  DbStatus TableExists(std::string_view name, bool* exists) override {
    DbRows rows;
    DbStatus status =
        Run("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND lower(name) = $1",
            {std::string(name)}, &rows, nullptr);
    if (status.ok()) *exists = !rows.empty() && rows[0][0] != "0";
    return status;
  }

  DbStatus MarkAsOurs() override {
    // A pragma takes no parameters; the value is our own constant.
    return Run("PRAGMA application_id = " + std::to_string(kApplicationId), {}, nullptr, nullptr);
  }

  std::string Describe() const override {
    return "the device database " + (path_.empty() ? qv::DefaultDatabasePath() : path_);
  }

  std::string ServerInUse() const override {
    return path_.empty() ? qv::DefaultDatabasePath() : path_;
  }

  DbStatus ServerFacts(std::string* version, bool* readOnly) override {
    if (db_ == nullptr) return DbStatus::Fail(DbError::kUnreachable, Describe() + " is not open");
    *version = std::string("SQLite ") + sqlite3_libversion();
    *readOnly = sqlite3_db_readonly(db_, "main") == 1;
    return DbStatus::Ok();
  }

 private:
  DbStatus Abandon(DbStatus status) {
    Disconnect();
    return status;
  }

  // The status for a failed SQLite call; a broken file closes the connection.
  DbStatus Fail(int rc) {
    const int error = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    std::string detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (error != 0 && (rc & 0xff) != SQLITE_CONSTRAINT)
      detail += std::string(" (") + std::strerror(error) + ")";
    const bool denied =
        (rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_PERM || IsPermissionErrno(error);
    // SQLite says "attempt to write a readonly database" even to a reader: a WAL file needs
    // the right to write beside it.
    if ((rc & 0xff) == SQLITE_READONLY) detail = "no right to write the file or its folder";
    std::string message = Describe() + ": " + SanitizeDbMessage(detail, std::string());
    if (denied && in_home_) message += kHomeHint;
    switch (rc & 0xff) {
      case SQLITE_CONSTRAINT:
        if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE) {
          return DbStatus::Fail(DbError::kDuplicate, message);
        }
        return DbStatus::Fail(DbError::kInvalidArgument, message);
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return DbStatus::Fail(DbError::kBusy, message);
      case SQLITE_READONLY:
      case SQLITE_PERM:
      case SQLITE_AUTH:
        return DbStatus::Fail(DbError::kAccessDenied, message);
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        Disconnect();
        return DbStatus::Fail(DbError::kNotADatabase, message);
      case SQLITE_CANTOPEN:
      case SQLITE_IOERR:
      case SQLITE_FULL:
        Disconnect();
        return DbStatus::Fail(
            IsPermissionErrno(error) ? DbError::kAccessDenied : DbError::kUnreachable, message);
      default:
        return DbStatus::Fail(DbError::kFailed, message);
    }
  }

  std::string path_;
  bool in_home_ = false;  // the default file in QVEL_HOME
  int busyWaitMs_ = kDefaultBusyWaitMs;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<DbBackend> MakeSqliteBackend(const std::string& path) {
  return std::make_unique<SqliteBackend>(path);
}
