// CQVELCDBControl: the device database component. It keeps the device table and the system
// parameter record, on SQLite (one local file, the default) or on PostgreSQL (one database that
// the stations of a network share), and answers the hub's lookups and updates.
// Safe to call from any thread: calls are serialised inside the component.
//
// Every operation returns non-zero (or an ok DbStatus) on success and 0 on failure; nothing is
// thrown. A database that cannot be reached fails the call cleanly; the next call connects
// again. The password is never logged, printed or put into an error text.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qvelsocketctrl/db/db_connection_state.h>
#include <qvelsocketctrl/db/db_set_node.h>
#include <qvelsocketctrl/db/db_status.h>
#include <qvelsocketctrl/platform/guid.h>

// How long a call waits for another writer unless the component is told otherwise.
inline constexpr int kDefaultBusyWaitMs = 5000;

inline constexpr std::int32_t kDbTypeSqlite = 0;
inline constexpr std::int32_t kDbTypePostgres = 1;

// What a SQLite device database file carries as its PRAGMA application_id ("QVDB").
inline constexpr std::int32_t kDeviceDatabaseFileId = 0x51564442;

// What `qvhub db check` reports of a database that opened.
struct QVEL_EXPORT DbCheckReport {
  DbConnectionState where;
  std::string serverVersion;  // "PostgreSQL 15.6", "SQLite 3.40.1"
  bool readOnly = false;      // the server refuses writes now (a standby, a read-only file)
  int schemaVersion = 0;
  std::int64_t devices = 0;
};

// The system parameter record. Only strLogPath has a meaning to the hub; the other fields are
// kept for the network's other programs and are stored and returned unchanged. The initial
// values below are the record's values in a new database.
struct QVEL_EXPORT SQVELCParamInfo {
  std::int32_t nParam1 = 0;
  std::int32_t nParam2 = 0;
  std::int32_t nParam3 = 0;
  std::int32_t nParam4 = 0;
  std::int32_t nParam5 = 0;
  std::int32_t nParam6 = 0;
  std::string strParam1;
  std::string strParam2;
  std::int32_t nParam7 = 1;
  std::string strLogPath;  // the trace folder; "" = $QVEL_HOME/logs/
  std::int32_t nParam8 = 1;
};

// One device of the device table.
struct QVEL_EXPORT SQVELCDeviceInfo {
  GUID guidDevice;             // the station's identity
  std::string strDeviceName;   // the station's name (unique in the table)
  std::int32_t nIfEnable = 0;  // 1 while the station is registered with a server, else 0
};

class QVEL_EXPORT CQVELCDBControl {
 public:
  CQVELCDBControl();
  ~CQVELCDBControl();
  CQVELCDBControl(const CQVELCDBControl&) = delete;
  CQVELCDBControl& operator=(const CQVELCDBControl&) = delete;

  // Connects with these settings (closing what was open), creating the schema (and, for SQLite,
  // the file) when missing. 0 when the database cannot be opened now; the settings are kept,
  // and later calls try again.
  int OpenQVELManageDB(DBsSetNode node);
  // Fills *info from the parameter record. 0 (and *info unchanged) on failure.
  int GetQVELCParamInfo(SQVELCParamInfo* info);
  // Appends the devices matching the condition to *list, in name order. The condition is
  // `COLUMN = 'literal'`, several joined by AND; columns DEVICEGUID, DEVICENAME, IFENABLE ('0'
  // or '1'); names of columns and AND in any case; a quote inside a literal is doubled; a GUID
  // literal compares without regard to case. Any other text is refused: 0, nothing appended.
  int GetDeviceInfosByCondition(std::string condition, std::vector<SQVELCDeviceInfo>* list);
  // Marks the device connected (non-zero flag, stored as 1) or not (0). 0 when no device has the
  // GUID or the database cannot be reached.
  int ModifyDeviceIfEnable(GUID guid, int flag);
  // The same, saying why it failed (kNotFound, kBusy, kUnreachable, ...).
  DbStatus SetDeviceEnabled(const GUID& guid, int flag);
  // Disconnects and forgets the settings. Always 1.
  int CloseQVELManageDB();

  // Administration (qvhub). Each returns what went wrong, if anything.
  // Adds a device, not enabled. The name: 1 to 255 UTF-16 code units of valid UTF-8, no control
  // characters, no blanks at either end.
  DbStatus AddDevice(const GUID& guid, const std::string& name);
  // Every device, in name order.
  DbStatus ListDevices(std::vector<SQVELCDeviceInfo>* list);
  // kNotFound when no device has the GUID.
  DbStatus RemoveDevice(const GUID& guid);
  // Stores the log folder in the parameter record ("" = the default). No control characters.
  DbStatus SetLogPath(const std::string& path);

  // The sources a device may register from when admission binds identities to addresses: IPv4
  // addresses and CIDR blocks ("10.0.0.5", "10.0.1.0/24"), each checked and kept normalised.
  // `device` is the device's name, or its GUID text. Allowing one already allowed, or denying one
  // not allowed, changes nothing; a text that is not a block changes nothing at all
  // (kInvalidArgument naming it); kNotFound when no device has that name or GUID.
  DbStatus AllowDeviceSources(const std::string& device, const std::vector<std::string>& blocks);
  DbStatus DenyDeviceSources(const std::string& device, const std::vector<std::string>& blocks);
  // The sources allowed for the device with the GUID, in text order (none: empty).
  DbStatus GetDeviceSources(const GUID& guid, std::vector<std::string>* sources);
  // Every device's allowed sources, as (GUID, block) pairs in GUID and text order.
  DbStatus ListDeviceSources(std::vector<std::pair<GUID, std::string>>* sources);

  // The outcome of this component's last call (any thread's), with its reason when it failed.
  DbStatus LastStatus() const;

  // Where the database is and whether the last call found it connected. Never waits for a call
  // in progress (a host's status shows it while a call may be connecting).
  DbConnectionState ConnectionState() const;
  // Connects, reads what the server is, the schema version and the number of devices.
  DbStatus CheckDatabase(DbCheckReport* report);

  // How long a call waits for another writer (another process's transaction) before it fails
  // with kBusy: kDefaultBusyWaitMs unless set; applies to the connection from now on. A caller
  // that must not stall (the hub's workers) sets a short wait and retries on its own.
  void SetBusyWait(int milliseconds);

 private:
  DbStatus ChangeDeviceSources(const std::string& device, const std::vector<std::string>& blocks,
                               bool allow);

  struct Impl;
  std::unique_ptr<Impl> impl_;  // set once at construction; locks itself
};
