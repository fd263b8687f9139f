// Test support: a fresh device database on either back end for each test (a SQLite file in a
// temporary folder, or a new database on the test PostgreSQL server), and direct SQL on it.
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

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/db/db_uri.h>
#include "db/backend.h"

enum class Backend { kSqlite, kPostgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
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

// One fresh, empty device database.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(Backend backend) : backend_(backend) {}
  ~ScratchDatabase() { Drop(); }

  // Makes the database; a test that cannot have one fails with the reason.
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
    auto admin = MakePostgresBackend(server_);
    DbStatus status = admin->Connect();
    if (status.ok()) status = admin->Run("CREATE DATABASE " + name_, {}, nullptr, nullptr);
    if (!status.ok()) {
      return ::testing::AssertionFailure() << "cannot create a test database: " << status.message;
    }
    node_ = server_;
    node_.strDatabase = name_;
    return ::testing::AssertionSuccess();
  }

  const DBsSetNode& node() const { return node_; }
  const DBsSetNode& server() const { return server_; }
  const std::string& folder() const { return folder_; }
  const std::string& name() const { return name_; }

  // Runs SQL on the database directly (not through the component).
  DbStatus Exec(const std::string& sql, DbRows* rows = nullptr) {
    auto direct = backend_ == Backend::kSqlite ? MakeSqliteBackend(node_.strDatabase)
                                               : MakePostgresBackend(node_);
    DbStatus status = direct->Connect();
    if (status.ok()) status = direct->Run(sql, {}, rows, nullptr);
    return status;
  }

 private:
  void Drop() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    if (!name_.empty()) {
      auto admin = MakePostgresBackend(server_);
      if (admin->Connect().ok()) {
        admin->Run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", {}, nullptr, nullptr);
      }
    }
  }

  Backend backend_;
  DBsSetNode node_;
  DBsSetNode server_;
  std::string folder_;
  std::string name_;
};
