#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/db/db_uri.h>

#include <charconv>
#include <functional>
#include <optional>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "db/backend.h"
#include "db/condition.h"
#include "db/schema.h"
#include "platform/address_block.h"

namespace {

constexpr std::size_t kMaxNameUnits = 255;  // what a station's name can be in the registry
constexpr std::size_t kMaxLogPathBytes = 4096;

// AppendDevices reads these columns by position, so their order must change together with it. The
// ordering is kept apart so that a WHERE clause can go between the two.
constexpr const char* kDeviceColumns = "SELECT DEVICEGUID, DEVICENAME, IFENABLE FROM DEVICEINFO";
constexpr const char* kDeviceOrder = " ORDER BY DEVICENAME, DEVICEGUID";

bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // count as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// The order of checks matters: front() and back() need a name that is not empty, and the UTF-16
// count is taken only from text already known to be valid.
DbStatus CheckDeviceName(const std::string& name) {
  if (name.empty()) return DbStatus::Fail(DbError::kInvalidArgument, "the device name is empty");
  if (!qv::IsValidUtf8(name) || HasControlCharacter(name)) {
    return DbStatus::Fail(DbError::kInvalidArgument,
                          "the device name holds characters that are not text");
  }
  if (qv::IsBlank(name.front()) || qv::IsBlank(name.back())) {
    return DbStatus::Fail(DbError::kInvalidArgument, "the device name has blanks at one end");
  }
  // The limit counts UTF-16 units, not bytes or characters. A character outside the basic plane
  // takes two units, so 128 of them make 256 and are refused.
  if (qv::Utf8ToUtf16(name).size() > kMaxNameUnits) {
    return DbStatus::Fail(DbError::kInvalidArgument,
                          "the device name is longer than 255 characters");
  }
  return DbStatus::Ok();
}

// Accepts only text that is a number from end to end: "12x" fails because parsing stops before the
// end, "" because there are no digits, and "2147483648" because it does not fit. *value may have
// been changed even when the result is false, as with "12x".
bool ParseInt32(const std::string& text, std::int32_t* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// Rows of kDeviceColumns to records. A row whose GUID is not GUID text (written by some other
// program) is left out rather than shown as a null GUID.
void AppendDevices(const DbRows& rows, std::vector<SQVELCDeviceInfo>* list) {
  for (const auto& row : rows) {
    const std::optional<GUID> guid = qv::GuidFromText(row[0]);
    if (!guid) continue;
    SQVELCDeviceInfo info;
    info.guidDevice = *guid;
    info.strDeviceName = row[1];
    // Anything but "0" reads as enabled, so callers see only 0 or 1.
    info.nIfEnable = row[2] == "0" ? 0 : 1;
    list->push_back(std::move(info));
  }
}

// The blocks as the table keeps them (normalised), or why one is not a block.
DbStatus NormalisedBlocks(const std::vector<std::string>& texts, std::vector<std::string>* out) {
  for (const std::string& text : texts) {
    std::string reason;
    const std::optional<net::AddressBlock> block = net::ParseAddressBlock(text, &reason);
    if (!block) return DbStatus::Fail(DbError::kInvalidArgument, "not a source: " + reason);
    out->push_back(net::AddressBlockText(*block));
  }
  return DbStatus::Ok();
}

// The GUID text of the device with that name (or, when none has it, that GUID).
DbStatus FindDevice(DbBackend& backend, const std::string& device, std::string* guidText) {
  DbRows rows;
  DbStatus status = backend.Run("SELECT DEVICEGUID FROM DEVICEINFO WHERE DEVICENAME = $1", {device},
                                &rows, nullptr);
  if (!status.ok()) return status;
  if (rows.empty()) {
    if (const std::optional<GUID> guid = qv::GuidFromText(device)) {
      status = backend.Run("SELECT DEVICEGUID FROM DEVICEINFO WHERE DEVICEGUID = $1",
                           {qv::GuidToText(*guid)}, &rows, nullptr);
      if (!status.ok()) return status;
    }
  }
  if (rows.empty()) {
    return DbStatus::Fail(DbError::kNotFound, "no device is named \"" + device + "\"");
  }
  *guidText = rows[0][0];
  return status;
}

DbStatus Refused(const std::string& reason) {
  return DbStatus::Fail(DbError::kInvalidArgument, "refused condition: " + reason);
}

}  // namespace

struct CQVELCDBControl::Impl {
  using Operation = std::function<DbStatus(DbBackend&)>;

  // Runs one operation on a connected, up-to-date database. When a connection that was up before
  // the call turns out to be lost, an idempotent operation is tried once more on a new one.
  DbStatus Run(const Operation& operation, bool idempotent) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    const bool was_connected = backend != nullptr && backend->IsConnected();
    DbStatus status = Ready();
    if (status.ok()) status = operation(*backend);
    if (!status.ok() && backend != nullptr) backend->Rollback();
    if (status.error == DbError::kUnreachable && was_connected && idempotent) {
      status = Ready();
      if (status.ok()) status = operation(*backend);
      if (!status.ok() && backend != nullptr) backend->Rollback();
    }
    last = status;
    Publish();
    return status;
  }

  // Refreshes what ConnectionState reads.
  void Publish() REQUIRES(mutex) EXCLUDES(stateMutex) {
    DbConnectionState now;
    if (settings) {
      const bool postgres = settings->nDBType == kDbTypePostgres;
      now.backend = postgres ? "postgresql" : settings->nDBType == kDbTypeSqlite ? "sqlite" : "";
      const std::vector<std::string> names = ShownDbNames(*settings);
      if (backend != nullptr) {
        now.server = backend->ServerInUse();
      } else if (postgres) {
        now.server = SanitizeDbMessage(PostgresServers(*settings), settings->strPassword, names);
      } else {
        now.server =
            settings->strDatabase.empty() ? qv::DefaultDatabasePath() : settings->strDatabase;
      }
      if (postgres) {
        now.database = SanitizeDbMessage(settings->strDatabase, settings->strPassword, names);
        now.user = SanitizeDbMessage(settings->strUser, settings->strPassword, names);
      }
      now.connected = backend != nullptr && backend->IsConnected();
    }
    MutexLock lock(stateMutex);
    state = std::move(now);
  }

  // Connects (and brings the schema up to date) when needed.
  DbStatus Ready() REQUIRES(mutex) {
    if (!settings) return DbStatus::Fail(DbError::kNotOpen, "the device database is not open");
    if (backend == nullptr) {
      if (settings->nDBType == kDbTypeSqlite) {
        backend = MakeSqliteBackend(settings->strDatabase);
      } else if (settings->nDBType == kDbTypePostgres) {
        backend = MakePostgresBackend(*settings);
      } else {
        // No backend is made in this case, so each later call fails the same way until other
        // settings are opened.
        return DbStatus::Fail(DbError::kBadSettings, "unknown database type " +
                                                         std::to_string(settings->nDBType) +
                                                         " (0 SQLite, 1 PostgreSQL)");
      }
      // Hands over a wait chosen before the backend existed, and does so before Connect.
      backend->SetBusyWait(busyWaitMs);
    }
    if (backend->IsConnected()) return DbStatus::Ok();
    DbStatus status = backend->Connect();
    // A failed schema step disconnects again, so a backend that reports being connected has passed
    // EnsureSchema. That is why the early return above can skip the check.
    if (status.ok()) status = EnsureSchema(*backend);
    if (!status.ok()) backend->Disconnect();
    return status;
  }

  mutable Mutex mutex;                                   // taken before stateMutex
  std::optional<DBsSetNode> settings GUARDED_BY(mutex);  // from the last open, until closed
  std::unique_ptr<DbBackend> backend GUARDED_BY(mutex);  // made on first use of the settings
  DbStatus last GUARDED_BY(mutex);
  int busyWaitMs GUARDED_BY(mutex) = kDefaultBusyWaitMs;
  // A copy of where the database is, for readers that must not wait for a call in progress.
  mutable Mutex stateMutex;
  DbConnectionState state GUARDED_BY(stateMutex);
};

CQVELCDBControl::CQVELCDBControl() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl type to delete it.
CQVELCDBControl::~CQVELCDBControl() {
  CloseQVELManageDB();
}

int CQVELCDBControl::OpenQVELManageDB(DBsSetNode node) {
  {
    // The inner scope releases the mutex before Run, which locks it again. Dropping the old
    // backend makes Ready build a new one from the new settings.
    MutexLock lock(impl_->mutex);
    impl_->backend.reset();
    impl_->settings = std::move(node);
  }
  // The operation does nothing: connecting and preparing the schema in Ready is the whole work,
  // and its outcome is the result.
  return impl_->Run([](DbBackend&) { return DbStatus::Ok(); }, false).ok() ? 1 : 0;
}

int CQVELCDBControl::GetQVELCParamInfo(SQVELCParamInfo* info) {
  if (info == nullptr) return 0;
  // Filled in place of *info, so a record that fails halfway leaves the caller's object unchanged.
  SQVELCParamInfo read;
  const DbStatus status = impl_->Run(
      [&read](DbBackend& backend) {
        DbRows rows;
        DbStatus result = backend.Run(
            "SELECT NPARAM1, NPARAM2, NPARAM3, NPARAM4, NPARAM5, NPARAM6, STRPARAM1, STRPARAM2,"
            " NPARAM7, LOGPATH, NPARAM8 FROM SYSPARAM WHERE PARAMID = 1",
            {}, &rows, nullptr);
        if (!result.ok()) return result;
        if (rows.size() != 1) {
          return DbStatus::Fail(DbError::kNotFound,
                                backend.Describe() + " has no parameter record");
        }
        const auto& row = rows[0];
        std::int32_t* numbers[] = {&read.nParam1, &read.nParam2, &read.nParam3, &read.nParam4,
                                   &read.nParam5, &read.nParam6, &read.nParam7, &read.nParam8};
        // Column of each entry in numbers. The text columns sit at 6, 7 and 9, so nParam7 comes
        // from column 8 and nParam8 from column 10.
        const int columns[] = {0, 1, 2, 3, 4, 5, 8, 10};
        for (int i = 0; i < 8; ++i) {
          if (!ParseInt32(row[columns[i]], numbers[i])) {
            return DbStatus::Fail(DbError::kFailed,
                                  backend.Describe() + ": a parameter is not a number");
          }
        }
        read.strParam1 = row[6];
        read.strParam2 = row[7];
        read.strLogPath = row[9];
        return result;
      },
      true);
  if (!status.ok()) return 0;
  *info = std::move(read);
  return 1;
}

int CQVELCDBControl::GetDeviceInfosByCondition(std::string condition,
                                               std::vector<SQVELCDeviceInfo>* list) {
  if (list == nullptr) return 0;
  std::string reason;
  // Parsed before the lock is taken; a refused condition never reaches the database but is still
  // recorded for LastStatus.
  const auto terms = ParseCondition(condition, &reason);
  if (!terms) {
    MutexLock lock(impl_->mutex);
    impl_->last = Refused(reason);
    return 0;
  }
  // Only column names from the fixed list and placeholders go into the statement.
  std::string sql = std::string(kDeviceColumns) + " WHERE ";
  std::vector<DbParam> params;
  for (const ConditionTerm& term : *terms) {
    if (!params.empty()) sql += " AND ";
    sql += DeviceColumnName(term.column);
    // The next placeholder number is one more than the parameters bound so far. DEVICENAME = 'A'
    // AND IFENABLE = '1' becomes WHERE DEVICENAME = $1 AND IFENABLE = $2 with "A" and 1. A parsed
    // condition has at least one term, so WHERE is never left bare.
    sql += " = $" + std::to_string(params.size() + 1);
    if (term.column == DeviceColumn::kIfEnable) {
      // Bound as an integer, the same type SetDeviceEnabled writes to this column.
      params.emplace_back(static_cast<std::int64_t>(term.value == "1" ? 1 : 0));
    } else {
      params.emplace_back(term.value);
    }
  }
  sql += kDeviceOrder;
  DbRows rows;
  const DbStatus status = impl_->Run(
      [&](DbBackend& backend) { return backend.Run(sql, params, &rows, nullptr); }, true);
  if (!status.ok()) return 0;
  AppendDevices(rows, list);
  return 1;
}

int CQVELCDBControl::ModifyDeviceIfEnable(GUID guid, int flag) {
  return SetDeviceEnabled(guid, flag).ok() ? 1 : 0;
}

DbStatus CQVELCDBControl::SetDeviceEnabled(const GUID& guid, int flag) {
  if (qv::IsNullGuid(guid)) {
    // Stations that never registered pass the null GUID: no device has it.
    DbStatus status = DbStatus::Fail(DbError::kNotFound, "no device has the null GUID");
    MutexLock lock(impl_->mutex);
    impl_->last = status;
    return status;
  }
  return impl_->Run(
      [&](DbBackend& backend) {
        // Counts the rows the update matched. Both SQLite and PostgreSQL count a row whose value
        // stays the same, so enabling an enabled device is not taken for a missing one.
        std::int64_t changed = 0;
        DbStatus result =
            backend.Run("UPDATE DEVICEINFO SET IFENABLE = $1 WHERE DEVICEGUID = $2",
                        {static_cast<std::int64_t>(flag != 0 ? 1 : 0), qv::GuidToText(guid)},
                        nullptr, &changed);
        if (result.ok() && changed == 0) {
          return DbStatus::Fail(DbError::kNotFound,
                                "no device has the GUID " + qv::GuidToText(guid));
        }
        return result;
      },
      true);
}

int CQVELCDBControl::CloseQVELManageDB() {
  MutexLock lock(impl_->mutex);
  impl_->backend.reset();
  impl_->settings.reset();
  impl_->last = DbStatus::Ok();
  impl_->Publish();
  return 1;
}

DbStatus CQVELCDBControl::AddDevice(const GUID& guid, const std::string& name) {
  DbStatus status = qv::IsNullGuid(guid)
                        ? DbStatus::Fail(DbError::kInvalidArgument, "the null GUID names no device")
                        : CheckDeviceName(name);
  if (!status.ok()) {
    MutexLock lock(impl_->mutex);
    impl_->last = status;
    return status;
  }
  const std::string guid_text = qv::GuidToText(guid);
  // Not idempotent: if the connection broke during the commit, the device may already be stored,
  // and a second try would report the caller's own row as a duplicate.
  return impl_->Run(
      [&](DbBackend& backend) {
        // Both lookups and the insert share one transaction. Every early return below leaves it
        // open for Impl::Run to roll back.
        DbStatus result = backend.BeginWrite();
        if (!result.ok()) return result;
        DbRows rows;
        result = backend.Run("SELECT DEVICENAME FROM DEVICEINFO WHERE DEVICEGUID = $1", {guid_text},
                             &rows, nullptr);
        if (!result.ok()) return result;
        // The GUID is checked before the name, so a device that clashes on both is reported by its
        // GUID.
        if (!rows.empty()) {
          return DbStatus::Fail(
              DbError::kDuplicate,
              "a device with the GUID " + guid_text + " exists already (\"" + rows[0][0] + "\")");
        }
        result = backend.Run("SELECT DEVICEGUID FROM DEVICEINFO WHERE DEVICENAME = $1", {name},
                             &rows, nullptr);
        if (!result.ok()) return result;
        if (!rows.empty()) {
          return DbStatus::Fail(DbError::kDuplicate, "a device named \"" + name +
                                                         "\" exists already (" + rows[0][0] + ")");
        }
        result = backend.Run(
            "INSERT INTO DEVICEINFO (DEVICEGUID, DEVICENAME, IFENABLE) VALUES ($1, $2, 0)",
            {guid_text, name}, nullptr, nullptr);
        if (!result.ok()) return result;
        return backend.Commit();
      },
      false);
}

DbStatus CQVELCDBControl::ListDevices(std::vector<SQVELCDeviceInfo>* list) {
  if (list == nullptr) return DbStatus::Fail(DbError::kInvalidArgument, "no list to fill");
  DbRows rows;
  const DbStatus status = impl_->Run(
      [&](DbBackend& backend) {
        return backend.Run(std::string(kDeviceColumns) + kDeviceOrder, {}, &rows, nullptr);
      },
      true);
  // Converted only on success, so a failed call appends nothing.
  if (status.ok()) AppendDevices(rows, list);
  return status;
}

DbStatus CQVELCDBControl::RemoveDevice(const GUID& guid) {
  const std::string guid_text = qv::GuidToText(guid);
  return impl_->Run(
      [&](DbBackend& backend) {
        std::int64_t changed = 0;
        DbStatus result = backend.BeginWrite();
        if (!result.ok()) return result;
        result = backend.Run("DELETE FROM DEVICEINFO WHERE DEVICEGUID = $1", {guid_text}, nullptr,
                             &changed);
        if (!result.ok()) return result;
        if (changed == 0) {
          return DbStatus::Fail(DbError::kNotFound, "no device has the GUID " + guid_text);
        }
        // A device added again later must not inherit the sources of the one removed.
        result = backend.Run("DELETE FROM DEVICESOURCE WHERE DEVICEGUID = $1", {guid_text}, nullptr,
                             nullptr);
        if (!result.ok()) return result;
        return backend.Commit();
      },
      false);
}

DbStatus CQVELCDBControl::SetLogPath(const std::string& path) {
  // An empty path passes, since it selects the default folder. The length limit counts bytes.
  if (!qv::IsValidUtf8(path) || HasControlCharacter(path) || path.size() > kMaxLogPathBytes) {
    DbStatus status =
        DbStatus::Fail(DbError::kInvalidArgument, "the log folder is not a usable path");
    MutexLock lock(impl_->mutex);
    impl_->last = status;
    return status;
  }
  return impl_->Run(
      [&](DbBackend& backend) {
        std::int64_t changed = 0;
        DbStatus result = backend.Run("UPDATE SYSPARAM SET LOGPATH = $1 WHERE PARAMID = 1", {path},
                                      nullptr, &changed);
        if (result.ok() && changed == 0) {
          // The record was removed by hand: put it back with the initial values.
          result = backend.Run("INSERT INTO SYSPARAM (PARAMID, LOGPATH) VALUES (1, $1)", {path},
                               nullptr, nullptr);
        }
        return result;
      },
      true);
}

DbConnectionState CQVELCDBControl::ConnectionState() const {
  MutexLock lock(impl_->stateMutex);
  return impl_->state;
}

DbStatus CQVELCDBControl::CheckDatabase(DbCheckReport* report) {
  if (report == nullptr) return DbStatus::Fail(DbError::kInvalidArgument, "no report to fill");
  DbCheckReport read;
  const DbStatus status = impl_->Run(
      [&read](DbBackend& backend) {
        DbStatus result = backend.ServerFacts(&read.serverVersion, &read.readOnly);
        if (!result.ok()) return result;
        DbRows rows;
        result = backend.Run("SELECT VERSION FROM QVELC_SCHEMA", {}, &rows, nullptr);
        if (!result.ok()) return result;
        if (rows.size() != 1 || !ParseInt32(rows[0][0], &read.schemaVersion)) {
          return DbStatus::Fail(DbError::kNotADatabase,
                                backend.Describe() + ": its schema version is unreadable");
        }
        result = backend.Run("SELECT count(*) FROM DEVICEINFO", {}, &rows, nullptr);
        if (!result.ok()) return result;
        std::int32_t devices = 0;
        if (rows.size() != 1 || !ParseInt32(rows[0][0], &devices)) {
          return DbStatus::Fail(DbError::kFailed, backend.Describe() + ": cannot count devices");
        }
        read.devices = devices;
        return result;
      },
      true);
  read.where = ConnectionState();
  *report = std::move(read);
  return status;
}

DbStatus CQVELCDBControl::LastStatus() const {
  MutexLock lock(impl_->mutex);
  return impl_->last;
}

void CQVELCDBControl::SetBusyWait(int milliseconds) {
  MutexLock lock(impl_->mutex);
  // A negative wait becomes 0. The value is kept even without a backend, and Ready passes it to
  // the next one made.
  impl_->busyWaitMs = milliseconds < 0 ? 0 : milliseconds;
  if (impl_->backend != nullptr) impl_->backend->SetBusyWait(impl_->busyWaitMs);
}

DbStatus CQVELCDBControl::AllowDeviceSources(const std::string& device,
                                             const std::vector<std::string>& blocks) {
  return ChangeDeviceSources(device, blocks, true);
}

DbStatus CQVELCDBControl::DenyDeviceSources(const std::string& device,
                                            const std::vector<std::string>& blocks) {
  return ChangeDeviceSources(device, blocks, false);
}

DbStatus CQVELCDBControl::ChangeDeviceSources(const std::string& device,
                                              const std::vector<std::string>& blocks, bool allow) {
  std::vector<std::string> normalised;
  DbStatus status = NormalisedBlocks(blocks, &normalised);
  if (!status.ok()) {
    MutexLock lock(impl_->mutex);
    impl_->last = status;
    return status;
  }
  return impl_->Run(
      [&](DbBackend& backend) {
        DbStatus result = backend.BeginWrite();
        if (!result.ok()) return result;
        std::string guid_text;
        result = FindDevice(backend, device, &guid_text);
        if (!result.ok()) return result;
        for (const std::string& block : normalised) {
          DbRows rows;
          result =
              backend.Run("SELECT count(*) FROM DEVICESOURCE WHERE DEVICEGUID = $1 AND SOURCE = $2",
                          {guid_text, block}, &rows, nullptr);
          if (!result.ok()) return result;
          const bool present = !rows.empty() && rows[0][0] != "0";
          if (allow && !present) {
            result = backend.Run("INSERT INTO DEVICESOURCE (DEVICEGUID, SOURCE) VALUES ($1, $2)",
                                 {guid_text, block}, nullptr, nullptr);
          } else if (!allow && present) {
            result = backend.Run("DELETE FROM DEVICESOURCE WHERE DEVICEGUID = $1 AND SOURCE = $2",
                                 {guid_text, block}, nullptr, nullptr);
          }
          if (!result.ok()) return result;
        }
        return backend.Commit();
      },
      false);
}

DbStatus CQVELCDBControl::GetDeviceSources(const GUID& guid, std::vector<std::string>* sources) {
  if (sources == nullptr) return DbStatus::Fail(DbError::kInvalidArgument, "no list to fill");
  DbRows rows;
  const DbStatus status = impl_->Run(
      [&](DbBackend& backend) {
        return backend.Run("SELECT SOURCE FROM DEVICESOURCE WHERE DEVICEGUID = $1 ORDER BY SOURCE",
                           {qv::GuidToText(guid)}, &rows, nullptr);
      },
      true);
  if (!status.ok()) return status;
  for (auto& row : rows)
    sources->push_back(std::move(row[0]));
  return status;
}

DbStatus CQVELCDBControl::ListDeviceSources(std::vector<std::pair<GUID, std::string>>* sources) {
  if (sources == nullptr) return DbStatus::Fail(DbError::kInvalidArgument, "no list to fill");
  DbRows rows;
  const DbStatus status = impl_->Run(
      [&](DbBackend& backend) {
        return backend.Run(
            "SELECT DEVICEGUID, SOURCE FROM DEVICESOURCE ORDER BY DEVICEGUID, SOURCE", {}, &rows,
            nullptr);
      },
      true);
  if (!status.ok()) return status;
  for (const auto& row : rows) {
    if (const std::optional<GUID> guid = qv::GuidFromText(row[0])) {
      sources->emplace_back(*guid, row[1]);
    }
  }
  return status;
}
