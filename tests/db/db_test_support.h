// Test support: a fresh device database on any back end for each test (a SQLite file in a
// temporary folder, a new database on the test PostgreSQL server, or that database through a
// PgBouncer in transaction mode that the test starts), and direct SQL on it.
// Used by one test thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <libpq-fe.h>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/db/db_uri.h>
#include "db/backend.h"
#include "tests/support/pg_test_servers.h"

// kPostgresPooled: the component's connections go through a PgBouncer in transaction mode, so
// that every transaction may run on another server connection.
enum class Backend { kSqlite, kPostgres, kPostgresPooled };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kSqlite:
      return "Sqlite";
    case Backend::kPostgres:
      return "Postgres";
    case Backend::kPostgresPooled:
      return "PostgresPooled";
  }
  return "Unknown";
}

// The test server's URI from $QV_PG_URI (or the file $QV_PG_URI_FILE); "" with *why when none.
inline std::string TestServerUri(std::string* why) {
  if (const char* uri = std::getenv("QV_PG_URI"); uri != nullptr && uri[0] != '\0') return uri;
  const char* file = std::getenv("QV_PG_URI_FILE");
  if (file == nullptr || file[0] == '\0') {
    *why =
        "QV_PG_URI_FILE is not set: run these tests through ctest, which starts a server with "
        "tests/db/pg_fixture.sh (or set QV_PG_URI)";
    return "";
  }
  std::ifstream in(file);
  std::string uri;
  std::getline(in, uri);
  if (uri.empty()) {
    *why = std::string("no server URI in ") + file +
           ": the test PostgreSQL server did not start (see the pg_start test's output)";
  }
  return uri;
}

// Runs one statement that cannot be part of a transaction (CREATE DATABASE, DROP DATABASE) on
// the server of node, straight through libpq.
inline DbStatus RunOnItsOwn(const DBsSetNode& node, const std::string& sql) {
  const char* keywords[] = {"host", "port", "dbname", "user", "password", "connect_timeout",
                            nullptr};
  const char* values[] = {node.strServer.c_str(),
                          node.strPort.c_str(),
                          node.strDatabase.c_str(),
                          node.strUser.c_str(),
                          node.strPassword.c_str(),
                          "5",
                          nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 0);
  DbStatus status;
  if (PQstatus(conn) != CONNECTION_OK) {
    status = DbStatus::Fail(DbError::kUnreachable, PQerrorMessage(conn));
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      status = DbStatus::Fail(DbError::kFailed, PQresultErrorMessage(result));
    }
    PQclear(result);
  }
  PQfinish(conn);
  return status;
}

// One fresh, empty device database.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(Backend backend) : backend_(backend) {}
  ~ScratchDatabase() { Drop(); }

  // Makes the database; a test that cannot have one fails with the reason, unless a program it
  // needs is not installed (unavailable() then says which).
  ::testing::AssertionResult Create() {
    if (backend_ == Backend::kSqlite) {
      char pattern[] = "/tmp/qv-db-XXXXXX";
      if (mkdtemp(pattern) == nullptr) return ::testing::AssertionFailure() << "mkdtemp failed";
      folder_ = pattern;
      node_.nDBType = kDbTypeSqlite;
      node_.strDatabase = folder_ + "/devices.db";
      return ::testing::AssertionSuccess();
    }
    std::string why;
    const std::string uri = TestServerUri(&why);
    if (uri.empty()) return ::testing::AssertionFailure() << "PostgreSQL is not available: " << why;
    std::string error;
    if (!DbUriToSetNode(uri, &server_, &error)) {
      return ::testing::AssertionFailure() << "bad test server URI: " << error;
    }
    static std::atomic<int> counter{0};
    name_ = "qv_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    const DbStatus status = RunOnItsOwn(server_, "CREATE DATABASE " + name_);
    if (!status.ok()) {
      return ::testing::AssertionFailure() << "cannot create a test database: " << status.message;
    }
    node_ = server_;
    node_.strDatabase = name_;
    if (backend_ == Backend::kPostgresPooled) return StartBouncer();
    return ::testing::AssertionSuccess();
  }

  // Why the database could not be had on this machine ("" when it was made).
  const std::string& unavailable() const { return unavailable_; }

  const DBsSetNode& node() const { return node_; }
  const DBsSetNode& server() const { return server_; }
  const std::string& folder() const { return folder_; }
  const std::string& name() const { return name_; }

  // Runs SQL on the database directly (not through the component, nor the pooler).
  DbStatus Exec(const std::string& sql, DbRows* rows = nullptr) {
    DBsSetNode direct_node = server_;
    direct_node.strDatabase = name_;
    auto direct = backend_ == Backend::kSqlite ? MakeSqliteBackend(node_.strDatabase)
                                               : MakePostgresBackend(direct_node);
    DbStatus status = direct->Connect();
    if (status.ok()) status = direct->Run(sql, {}, rows, nullptr);
    return status;
  }

 private:
  // The component's settings go through a new PgBouncer in front of the test server.
  ::testing::AssertionResult StartBouncer() {
    const char* file = std::getenv("QV_PG_URI_FILE");
    const std::string uri_file = file != nullptr && file[0] != '\0' ? file : "";
    if (uri_file.empty()) return ::testing::AssertionFailure() << "QV_PG_URI_FILE is not set";
    bouncer_ = std::make_unique<qvtest::PgTestServer>();
    switch (bouncer_->StartBouncerFor(uri_file)) {
      case qvtest::PgTestServer::Outcome::kStarted:
        break;
      case qvtest::PgTestServer::Outcome::kMissing:
        unavailable_ = bouncer_->why();
        return ::testing::AssertionSuccess();
      case qvtest::PgTestServer::Outcome::kFailed:
        return ::testing::AssertionFailure() << "cannot start PgBouncer: " << bouncer_->why();
    }
    node_.strPort = std::to_string(bouncer_->port());
    return ::testing::AssertionSuccess();
  }

  void Drop() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    if (!name_.empty()) {
      RunOnItsOwn(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }

  Backend backend_;
  std::unique_ptr<qvtest::PgTestServer> bouncer_;  // kPostgresPooled only
  std::string unavailable_;
  DBsSetNode node_;
  DBsSetNode server_;
  std::string folder_;
  std::string name_;
};
