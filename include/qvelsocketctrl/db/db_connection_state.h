// DbConnectionState: where a device database component's connection goes, as a host shows it.
// Plain data: safe to use from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <string>

// Where the component's database is, for hosts that show it; never holds the password.
struct QVEL_EXPORT DbConnectionState {
  std::string backend;     // "sqlite" or "postgresql"; "" while not open
  std::string server;      // SQLite: the file; PostgreSQL: HOST:PORT of the server the connection
                           // goes to, or every server the settings name while not connected
  std::string database;    // PostgreSQL: the database name; SQLite: ""
  std::string user;        // PostgreSQL: the role; SQLite: ""
  bool connected = false;  // as the last call left it
};
