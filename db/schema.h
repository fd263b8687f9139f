// The device database's schema and the steps that bring any older one up to date; the same
// statements serve SQLite and PostgreSQL.
// Not thread-safe: only under the component's lock.
#pragma once

#include <vector>

#include <qvelsocketctrl/db/db_status.h>
#include "db/backend.h"

// One step: the statements that take the schema from version - 1 to version.
struct SchemaStep {
  int version;
  std::vector<const char*> statements;
};

// Every step in order; the last one's version is the current schema.
const std::vector<SchemaStep>& SchemaSteps();
int CurrentSchemaVersion();

// Creates the schema in an empty database, or applies the steps it lacks, in one transaction
// under the back end's schema lock (so stations starting together do not race). A database with
// a newer schema than this program knows is refused (kNotADatabase).
DbStatus EnsureSchema(DbBackend& backend);
