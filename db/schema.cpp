#include "db/schema.h"

#include <charconv>
#include <string>

namespace {

// Version 1: the device table and the system parameter record (one row, PARAMID 1) with the
// record's initial values.
const SchemaStep kVersion1 = {
    1,
    {
        "CREATE TABLE DEVICEINFO ("
        " DEVICEGUID TEXT NOT NULL PRIMARY KEY"
        "  CHECK (length(DEVICEGUID) = 36 AND DEVICEGUID = lower(DEVICEGUID)),"
        " DEVICENAME TEXT NOT NULL UNIQUE CHECK (DEVICENAME <> ''),"
        " IFENABLE INTEGER NOT NULL DEFAULT 0 CHECK (IFENABLE IN (0, 1)))",
        "CREATE TABLE SYSPARAM ("
        " PARAMID INTEGER NOT NULL PRIMARY KEY CHECK (PARAMID = 1),"
        " NPARAM1 INTEGER NOT NULL DEFAULT 0,"
        " NPARAM2 INTEGER NOT NULL DEFAULT 0,"
        " NPARAM3 INTEGER NOT NULL DEFAULT 0,"
        " NPARAM4 INTEGER NOT NULL DEFAULT 0,"
        " NPARAM5 INTEGER NOT NULL DEFAULT 0,"
        " NPARAM6 INTEGER NOT NULL DEFAULT 0,"
        " STRPARAM1 TEXT NOT NULL DEFAULT '',"
        " STRPARAM2 TEXT NOT NULL DEFAULT '',"
        " NPARAM7 INTEGER NOT NULL DEFAULT 1,"
        " LOGPATH TEXT NOT NULL DEFAULT '',"
        " NPARAM8 INTEGER NOT NULL DEFAULT 1)",
        "INSERT INTO SYSPARAM (PARAMID) VALUES (1)",
    },
};

// Version 2: the sources (IPv4 addresses and CIDR blocks, as normalised text) that a device may
// register from when admission binds identities to addresses. A table of its own, so that the
// device table and the programs that read it stay as they were.
const SchemaStep kVersion2 = {
    2,
    {
        "CREATE TABLE DEVICESOURCE ("
        " DEVICEGUID TEXT NOT NULL,"
        " SOURCE TEXT NOT NULL CHECK (SOURCE <> ''),"
        " PRIMARY KEY (DEVICEGUID, SOURCE))",
    },
};

constexpr const char* kVersionTable = "qvelc_schema";

DbStatus ReadVersion(DbBackend& backend, int* version) {
  bool exists = false;
  DbStatus status = backend.TableExists(kVersionTable, &exists);
  if (!status.ok()) return status;
  *version = 0;
  if (!exists) return status;
  DbRows rows;
  status = backend.Run("SELECT VERSION FROM QVELC_SCHEMA", {}, &rows, nullptr);
  if (!status.ok()) return status;
  if (rows.size() != 1) {
    return DbStatus::Fail(DbError::kNotADatabase,
                          backend.Describe() + ": its schema version is unreadable");
  }
  const std::string& text = rows[0][0];
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *version);
  if (error != std::errc() || end != text.data() + text.size() || *version < 1) {
    return DbStatus::Fail(DbError::kNotADatabase,
                          backend.Describe() + ": its schema version is unreadable");
  }
  return status;
}

DbStatus TooNew(DbBackend& backend, int version) {
  return DbStatus::Fail(DbError::kNotADatabase, backend.Describe() + " has schema version " +
                                                    std::to_string(version) +
                                                    ", newer than this program's " +
                                                    std::to_string(CurrentSchemaVersion()));
}

DbStatus Migrate(DbBackend& backend) {
  int version = 0;
  DbStatus status = ReadVersion(backend, &version);  // again, now under the schema lock
  if (!status.ok()) return status;
  if (version > CurrentSchemaVersion()) return TooNew(backend, version);
  if (version == CurrentSchemaVersion()) return status;
  if (version == 0) {
    status =
        backend.Run("CREATE TABLE QVELC_SCHEMA (VERSION INTEGER NOT NULL)", {}, nullptr, nullptr);
    if (!status.ok()) return status;
    status = backend.Run("INSERT INTO QVELC_SCHEMA (VERSION) VALUES (0)", {}, nullptr, nullptr);
    if (!status.ok()) return status;
    status = backend.MarkAsOurs();
    if (!status.ok()) return status;
  }
  for (const SchemaStep& step : SchemaSteps()) {
    if (step.version <= version) continue;
    for (const char* statement : step.statements) {
      status = backend.Run(statement, {}, nullptr, nullptr);
      if (!status.ok()) return status;
    }
    status = backend.Run("UPDATE QVELC_SCHEMA SET VERSION = $1",
                         {static_cast<std::int64_t>(step.version)}, nullptr, nullptr);
    if (!status.ok()) return status;
  }
  return status;
}

}  // namespace

const std::vector<SchemaStep>& SchemaSteps() {
  static const std::vector<SchemaStep> steps = {kVersion1, kVersion2};
  return steps;
}

int CurrentSchemaVersion() {
  return SchemaSteps().back().version;
}

DbStatus EnsureSchema(DbBackend& backend) {
  int version = 0;
  DbStatus status = ReadVersion(backend, &version);
  if (!status.ok()) return status;
  if (version == CurrentSchemaVersion()) return status;
  if (version > CurrentSchemaVersion()) return TooNew(backend, version);

  status = backend.BeginSchemaChange();
  if (!status.ok()) return status;
  status = Migrate(backend);
  if (status.ok()) status = backend.Commit();
  if (!status.ok()) backend.Rollback();
  return status;
}
