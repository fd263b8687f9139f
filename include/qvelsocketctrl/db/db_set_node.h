// DBsSetNode: which device database a hub uses, as the host hands it over (SetDBSetParam).
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <cstdint>
#include <string>

// Which database to use, as the host hands it over (SetDBSetParam). Default: SQLite at
// $QVEL_HOME/devices.db.
struct QVEL_EXPORT DBsSetNode {
  std::int32_t nDBType = 0;  // back end: 0 SQLite, 1 PostgreSQL
  std::string strServer;     // PostgreSQL: host name, address or Unix socket folder ("" = libpq's
                             // default); SQLite: unused
  std::string strPort;       // PostgreSQL: port ("" = 5432); SQLite: unused
  std::string strDatabase;   // SQLite: the database file ("" = $QVEL_HOME/devices.db);
                             // PostgreSQL: the database name ("" = the user's name)
  std::string strUser;       // PostgreSQL: the role to log in as; SQLite: unused
  std::string strPassword;   // PostgreSQL: its password ("" = none or ~/.pgpass); never shown
  std::string strOptions;    // PostgreSQL: more libpq settings as "keyword=value ..." (for
                             // example "sslmode=require connect_timeout=3"); SQLite: unused
};
