// PostgreSQL servers, hot standbys and PgBouncers that a test makes for itself with
// tests/db/pg_fixture.sh, each in a folder of its own that goes with the object, and drives with
// tests/faults/pg_cluster.sh (stop, start, kill, promote).
// An object belongs to the thread that made it; Act may run on another thread meanwhile (the
// maker then leaves the object alone until it has returned).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvtest {

// The rows of one query on the database of a libpq URI, every column as text; nullopt when it
// could not be run (*error says why, when given). Bounded: a server that does not answer fails
// it within seconds.
std::optional<std::vector<std::vector<std::string>>> PgQuery(const std::string& uri,
                                                             const std::string& sql,
                                                             std::string* error = nullptr);

class PgTestServer {
 public:
  enum class Outcome {
    kStarted,
    kMissing,  // the programs are not installed (why() says which)
    kFailed,   // why() has the script's message
  };

  PgTestServer();
  ~PgTestServer();
  PgTestServer(const PgTestServer&) = delete;
  PgTestServer& operator=(const PgTestServer&) = delete;

  // A new server; with synchronous, one whose commits wait for a synchronous standby.
  Outcome StartServer(bool synchronous = false);
  // A synchronous hot standby of primary.
  Outcome StartStandbyOf(const PgTestServer& primary);
  // A PgBouncer in transaction mode in front of the server whose URI is in uriFile, with
  // poolSize server connections per database.
  Outcome StartBouncerFor(const std::string& uriFile, int poolSize = 20);

  // pg_cluster.sh ACTION DIR: "stop", "start", "kill" or "promote". False with why() on failure.
  bool Act(const std::string& action);

  // postgresql://qvtest:PASSWORD@127.0.0.1:PORT/DATABASE, "" before a start.
  std::string uri() const;
  std::string uriFile() const { return state_ + "/uri"; }
  int port() const;
  std::string password() const;
  const std::string& why() const { return why_; }

 private:
  Outcome Run(const std::string& script, const std::string& arguments, const std::string& env);

  std::string state_;  // the fixture's state folder
  std::string why_;
};

}  // namespace qvtest
