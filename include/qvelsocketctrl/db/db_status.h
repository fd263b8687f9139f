// The outcome of a device database call: a kind and a one-line description for people.
// Plain data: safe to use from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <string>

enum class DbError {
  kNone = 0,
  kNotOpen,          // no settings given (OpenQVELManageDB not called, or closed)
  kBadSettings,      // the settings cannot work (unknown back end, bad options)
  kUnreachable,      // the database cannot be reached now; a later call connects again
  kAccessDenied,     // no right to read or write the database (or its file, or its folder)
  kNotADatabase,     // the file or database holds something else, or a newer schema
  kInvalidArgument,  // a refused condition, a bad name, a null GUID
  kDuplicate,        // a device with that GUID or name exists already
  kNotFound,         // no such device
  kBusy,             // another writer held the database longer than the wait
  kFailed,           // anything else the database reported
};

struct QVEL_EXPORT DbStatus {
  DbError error = DbError::kNone;
  std::string message;  // one line; never holds the password

  bool ok() const { return error == DbError::kNone; }
  static DbStatus Ok() { return {}; }
  static DbStatus Fail(DbError error, std::string message) { return {error, std::move(message)}; }
};
