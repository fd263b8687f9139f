// Test PostgreSQL servers through the fixture scripts.
#include "tests/support/pg_test_servers.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qvtest {

namespace {

constexpr int kMissingStatus = 77;  // pg_fixture.sh: the programs are not installed

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> PgQuery(const std::string& uri,
                                                             const std::string& sql,
                                                             std::string* error) {
  const char* keywords[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {uri.c_str(), "5", nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  std::optional<std::vector<std::vector<std::string>>> rows;
  if (PQstatus(conn) != CONNECTION_OK) {
    if (error != nullptr) *error = PQerrorMessage(conn);
    PQfinish(conn);
    return rows;
  }
  PGresult* result = PQexec(conn, sql.c_str());
  if (PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK) {
    rows.emplace();
    for (int row = 0; row < PQntuples(result); ++row) {
      auto& out = rows->emplace_back();
      for (int column = 0; column < PQnfields(result); ++column)
        out.emplace_back(PQgetvalue(result, row, column));
    }
  } else if (error != nullptr) {
    *error = PQresultErrorMessage(result);
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

PgTestServer::PgTestServer() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvtest-pgstate-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) state_ = pattern;
}

PgTestServer::~PgTestServer() {
  if (state_.empty()) return;
  Run(QV_PG_FIXTURE_SCRIPT, "stop " + Quoted(state_), "");
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

PgTestServer::Outcome PgTestServer::StartServer(bool synchronous) {
  return Run(QV_PG_FIXTURE_SCRIPT, "start " + Quoted(state_),
             synchronous ? "QV_PG_SYNCHRONOUS=1 " : "");
}

PgTestServer::Outcome PgTestServer::StartStandbyOf(const PgTestServer& primary) {
  return Run(QV_PG_FIXTURE_SCRIPT, "standby " + Quoted(state_) + " " + Quoted(primary.state_), "");
}

PgTestServer::Outcome PgTestServer::StartBouncerFor(const std::string& uriFile, int poolSize) {
  return Run(QV_PG_FIXTURE_SCRIPT,
             "bouncer " + Quoted(state_) + " " + Quoted(uriFile) + " " + std::to_string(poolSize),
             "");
}

bool PgTestServer::Act(const std::string& action) {
  return Run(QV_PG_CLUSTER_SCRIPT, action + " " + Quoted(state_), "") == Outcome::kStarted;
}

std::string PgTestServer::uri() const {
  return state_.empty() ? "" : FirstLine(uriFile());
}

int PgTestServer::port() const {
  std::smatch match;
  const std::string text = uri();
  if (!std::regex_search(text, match, std::regex(":([0-9]+)/[^/]*$"))) return -1;
  return std::stoi(match[1]);
}

std::string PgTestServer::password() const {
  std::smatch match;
  const std::string text = uri();
  if (!std::regex_search(text, match, std::regex("^postgresql://[^:]+:([^@]+)@"))) return "";
  return match[1];
}

PgTestServer::Outcome PgTestServer::Run(const std::string& script, const std::string& arguments,
                                        const std::string& env) {
  if (state_.empty()) {
    why_ = "no temporary folder for the server's state";
    return Outcome::kFailed;
  }
  const std::string errors = state_ + ".err";
  const std::string command =
      env + Quoted(script) + " " + arguments + " >/dev/null 2>" + Quoted(errors);
  const int status = std::system(command.c_str());
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  std::error_code ignored;
  std::filesystem::remove(errors, ignored);
  why_ = text.str();
  while (!why_.empty() && why_.back() == '\n')
    why_.pop_back();
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return Outcome::kStarted;
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kMissingStatus) {
    return Outcome::kMissing;
  }
  if (why_.empty()) why_ = command + " failed";
  return Outcome::kFailed;
}

}  // namespace qvtest
