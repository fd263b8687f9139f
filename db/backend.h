// DbBackend: one connection to one database (SQLite or PostgreSQL) behind one small interface,
// so that the component's operations and the schema steps are written once.
// Not thread-safe: only under the component's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/db/db_status.h>

// A bound parameter. Statements are this component's own text; every outside value is one of
// these, never part of the SQL.
using DbParam = std::variant<std::int64_t, std::string>;
// Result rows, every column as text (NULL as "").
using DbRows = std::vector<std::vector<std::string>>;

class DbBackend {
 public:
  virtual ~DbBackend() = default;

  // Connects when not connected (a file or a server that cannot be reached: kUnreachable).
  virtual DbStatus Connect() = 0;
  virtual bool IsConnected() const = 0;
  virtual void Disconnect() = 0;
  // How long a statement waits for another writer's lock before it fails with kBusy, from now
  // on (on this connection and the next).
  virtual void SetBusyWait(int milliseconds) = 0;

  // Runs one statement with placeholders $1..$n. `rows` and `changed` may be null. A lost
  // connection disconnects, so that the next Connect starts afresh.
  virtual DbStatus Run(std::string_view sql, const std::vector<DbParam>& params, DbRows* rows,
                       std::int64_t* changed) = 0;

  // A write transaction that also keeps other processes from changing the schema meanwhile.
  virtual DbStatus BeginSchemaChange() = 0;
  virtual DbStatus BeginWrite() = 0;
  virtual DbStatus Commit() = 0;
  virtual void Rollback() = 0;

  // Whether a table of that (lower-case) name exists in the database's default schema.
  virtual DbStatus TableExists(std::string_view name, bool* exists) = 0;
  // Tags a new database as this component's (SQLite: the file's application id).
  virtual DbStatus MarkAsOurs() = 0;

  // "the device database FILE" / "the device database DB on HOST:PORT": for messages; never
  // holds the password.
  virtual std::string Describe() const = 0;
  // Where the connection goes: SQLite's file; PostgreSQL's HOST:PORT of the server connected to,
  // or every server the settings name while not connected. Never holds the password.
  virtual std::string ServerInUse() const = 0;
  // The connected server's program and version, and whether it refuses writes now (a standby,
  // a read-only file).
  virtual DbStatus ServerFacts(std::string* version, bool* readOnly) = 0;
};

std::unique_ptr<DbBackend> MakeSqliteBackend(const std::string& path);
std::unique_ptr<DbBackend> MakePostgresBackend(const DBsSetNode& node);

// Text safe to show: `password` (when not empty) and any "password=..." are masked, the lines
// joined into one, the length bounded. The password is left where it is only a part of one of
// `names` (the role, the database, a host: what the settings show anyway), since masking it
// inside a name everyone knows would tell it.
std::string SanitizeDbMessage(std::string_view text, const std::string& password,
                              const std::vector<std::string>& names = {});
// The names of the settings that messages may show as they are: the role, the database and
// each host of the server list.
std::vector<std::string> ShownDbNames(const DBsSetNode& node);
