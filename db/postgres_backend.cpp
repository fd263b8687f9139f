// The shared back end: one PostgreSQL database through libpq. Connections are bounded in time
// (connect_timeout, TCP keep-alives and tcp_user_timeout) so that a server that has gone away
// fails a call within seconds instead of holding the component's lock for minutes.
//
// A connection keeps no state of its own between transactions: only unnamed statements, no
// session settings (the lock wait is set for each transaction), advisory locks only for a
// transaction. So a pooler that hands each transaction to another server connection (PgBouncer in
// transaction mode) changes nothing, and neither does a libpq multi-host URI that moves to another
// server after a failover.
#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <qvelsocketctrl/db/db_uri.h>
#include "db/backend.h"

namespace {

// Settings a connection gets unless the node's options name them.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"connect_timeout", "5"},
    {"keepalives", "1"},
    {"keepalives_idle", "10"},
    {"keepalives_interval", "3"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "15000"},
    {"application_name", "qvelsocketctrl"},
    {"client_encoding", "UTF8"},
};

// The schema lock held while a connection checks or migrates the schema.
constexpr const char* kSchemaLockSql = "SELECT pg_advisory_xact_lock(5318008001)";
// The lock wait of the transaction in progress (and only of it); $1 in milliseconds.
constexpr const char* kLockWaitSql = "SELECT set_config('lock_timeout', $1, true)";

void IgnoreNotice(void* /*arg*/, const char* /*message*/) {}

class PostgresBackend final : public DbBackend {
 public:
  explicit PostgresBackend(DBsSetNode node) : node_(std::move(node)) {}
  ~PostgresBackend() override { Disconnect(); }

  DbStatus Connect() override {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return DbStatus::Ok();
    Disconnect();

    // Keywords and values live in `settings`; later entries win in libpq, so the node's own
    // fields come after its options.
    std::vector<std::pair<std::string, std::string>> settings;
    if (!node_.strOptions.empty()) {
      char* parse_error = nullptr;
      PQconninfoOption* options = PQconninfoParse(node_.strOptions.c_str(), &parse_error);
      // libpq's message quotes the text, which may hold a secret: it is not shown.
      PQfreemem(parse_error);
      if (options == nullptr) {
        return DbStatus::Fail(DbError::kBadSettings,
                              Describe() + ": the options are not libpq keyword=value settings");
      }
      for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val != nullptr) settings.emplace_back(option->keyword, option->val);
      }
      PQconninfoFree(options);
    }
    for (const auto& [keyword, value] : kDefaults) {
      bool given = false;
      for (const auto& setting : settings)
        given = given || setting.first == keyword;
      if (!given) settings.emplace_back(keyword, value);
    }
    const std::pair<const char*, const std::string*> fields[] = {
        {"host", &node_.strServer},       {"port", &node_.strPort},
        {"dbname", &node_.strDatabase},   {"user", &node_.strUser},
        {"password", &node_.strPassword},
    };
    for (const auto& [keyword, value] : fields) {
      if (!value->empty()) settings.emplace_back(keyword, *value);
    }
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [keyword, value] : settings) {
      keywords.push_back(keyword.c_str());
      values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    // expand_dbname 0: a database name is only a name, never more connection settings.
    conn_ = PQconnectdbParams(keywords.data(), values.data(), 0);
    if (conn_ == nullptr) return DbStatus::Fail(DbError::kFailed, Describe() + ": out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      DbStatus status =
          DbStatus::Fail(DbError::kUnreachable, Describe() + ": " + Shown(PQerrorMessage(conn_)));
      Disconnect();
      return status;
    }
    PQsetNoticeProcessor(conn_, &IgnoreNotice, nullptr);
    return DbStatus::Ok();
  }

  bool IsConnected() const override { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

  void SetBusyWait(int milliseconds) override { busyWaitMs_ = milliseconds; }

  void Disconnect() override {
    if (conn_ == nullptr) return;
    PQfinish(conn_);
    conn_ = nullptr;
  }

  DbStatus Run(std::string_view sql, const std::vector<DbParam>& params, DbRows* rows,
               std::int64_t* changed) override {
    if (!IsConnected()) {
      Disconnect();
      return DbStatus::Fail(DbError::kUnreachable, Describe() + ": not connected");
    }
    if (rows != nullptr) rows->clear();
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const DbParam& param : params) {
      if (const auto* number = std::get_if<std::int64_t>(&param)) {
        texts.push_back(std::to_string(*number));
      } else {
        texts.push_back(std::get<std::string>(param));
      }
    }
    std::vector<const char*> values;
    for (const std::string& text : texts)
      values.push_back(text.c_str());
    const std::string statement(sql);
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      // Inside a transaction, whose lock wait BeginWrite set.
      return Take(PQexecParams(conn_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0),
                  rows, changed);
    }
    return RunWithLockWait(statement, values, rows, changed);
  }

  DbStatus BeginSchemaChange() override {
    DbStatus status = BeginWrite();
    if (!status.ok()) return status;
    status = Run(kSchemaLockSql, {}, nullptr, nullptr);
    if (!status.ok()) Rollback();
    return status;
  }
  DbStatus BeginWrite() override {
    if (!IsConnected()) {
      Disconnect();
      return DbStatus::Fail(DbError::kUnreachable, Describe() + ": not connected");
    }
    DbStatus status = Take(PQexec(conn_, "BEGIN"), nullptr, nullptr);
    if (status.ok()) status = Run(kLockWaitSql, {std::to_string(busyWaitMs_)}, nullptr, nullptr);
    if (!status.ok()) Rollback();
    return status;
  }
  DbStatus Commit() override { return Run("COMMIT", {}, nullptr, nullptr); }
  void Rollback() override {
    if (!IsConnected() || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
  }

  DbStatus TableExists(std::string_view name, bool* exists) override {
    DbRows rows;
    DbStatus status =
        Run("SELECT count(*) FROM information_schema.tables"
            " WHERE table_schema = current_schema() AND table_name = $1",
            {std::string(name)}, &rows, nullptr);
    if (status.ok()) *exists = !rows.empty() && rows[0][0] != "0";
    return status;
  }

  DbStatus MarkAsOurs() override { return DbStatus::Ok(); }

  std::string Describe() const override {
    const std::string name = node_.strDatabase.empty() ? node_.strUser : node_.strDatabase;
    const std::string named = name.empty() ? std::string() : "\"" + Shown(name) + "\" ";
    return "the device database " + named + "on " + Shown(PostgresServers(node_));
  }

  std::string ServerInUse() const override {
    if (!IsConnected()) return Shown(PostgresServers(node_));
    const std::string host = PQhost(conn_) != nullptr ? PQhost(conn_) : "";
    const std::string port = PQport(conn_) != nullptr ? PQport(conn_) : "";
    const bool ipv6 = host.find(':') != std::string::npos;
    return Shown((ipv6 ? "[" + host + "]" : host) + ":" + port);
  }

  DbStatus ServerFacts(std::string* version, bool* readOnly) override {
    DbRows rows;
    DbStatus status =
        Run("SELECT current_setting('server_version'),"
            " current_setting('transaction_read_only')",
            {}, &rows, nullptr);
    if (!status.ok()) return status;
    if (rows.size() != 1 || rows[0].size() != 2) {
      return DbStatus::Fail(DbError::kFailed, Describe() + ": the server did not say what it is");
    }
    *version = "PostgreSQL " + rows[0][0];
    *readOnly = rows[0][1] == "on";
    return status;
  }

 private:
  // Text of ours or of libpq, safe to show.
  std::string Shown(std::string_view text) const {
    return SanitizeDbMessage(text, node_.strPassword, ShownDbNames(node_));
  }

  // Runs one statement outside a transaction together with its lock wait: both go in one
  // pipeline with one sync, which the server runs as one implicit transaction (and a pooler
  // hands to one server connection). A row another transaction holds keeps the statement
  // waiting only that long (55P03: kBusy).
  DbStatus RunWithLockWait(const std::string& statement, const std::vector<const char*>& values,
                           DbRows* rows, std::int64_t* changed) {
    if (PQenterPipelineMode(conn_) != 1) return Fail(nullptr);
    const std::string wait = std::to_string(busyWaitMs_);
    const char* waitValue[] = {wait.c_str()};
    const bool sent =
        PQsendQueryParams(conn_, kLockWaitSql, 1, nullptr, waitValue, nullptr, nullptr, 0) == 1 &&
        PQsendQueryParams(conn_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 1 &&
        PQpipelineSync(conn_) == 1;
    PGresult* results[2] = {nullptr, nullptr};
    bool synced = false;
    if (sent) {
      for (PGresult*& result : results)
        result = NextPipelineResult();
      synced = ReachSync();
    }
    DbStatus status;
    if (!sent || !synced) {
      status = Fail(nullptr);
    } else if (PQresultStatus(results[0]) != PGRES_TUPLES_OK) {
      status = Fail(results[0]);
    }
    if (status.ok()) {
      status = Take(results[1], rows, changed);
      results[1] = nullptr;
    }
    for (PGresult* result : results)
      PQclear(result);
    if (IsConnected() && PQexitPipelineMode(conn_) != 1) {
      if (status.ok()) status = Fail(nullptr);
      Disconnect();
    }
    return status;
  }

  // The result of the pipeline's next statement (null when the connection broke), having read
  // the end of its results.
  PGresult* NextPipelineResult() {
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) return nullptr;
    while (PGresult* more = PQgetResult(conn_))
      PQclear(more);
    return result;
  }

  // Reads up to the pipeline's sync. False when the connection broke first.
  bool ReachSync() {
    for (int idle = 0;;) {
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr) {
        // A statement's end may come once more; nothing at all means no sync will come.
        if (PQstatus(conn_) != CONNECTION_OK || ++idle > 1) return false;
        continue;
      }
      idle = 0;
      const bool sync = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
      PQclear(result);
      if (sync) return true;
    }
  }

  // The outcome of a statement's result, its rows and changed count taken; frees the result.
  DbStatus Take(PGresult* result, DbRows* rows, std::int64_t* changed) {
    const ExecStatusType outcome = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (outcome != PGRES_COMMAND_OK && outcome != PGRES_TUPLES_OK) {
      DbStatus status = Fail(result);
      PQclear(result);
      return status;
    }
    if (rows != nullptr && outcome == PGRES_TUPLES_OK) {
      const int row_count = PQntuples(result);
      const int column_count = PQnfields(result);
      for (int row = 0; row < row_count; ++row) {
        std::vector<std::string>& out = rows->emplace_back();
        for (int column = 0; column < column_count; ++column) {
          out.emplace_back(PQgetvalue(result, row, column),
                           static_cast<std::size_t>(PQgetlength(result, row, column)));
        }
      }
    }
    if (changed != nullptr) *changed = std::atoll(PQcmdTuples(result));
    PQclear(result);
    return DbStatus::Ok();
  }

  // The status for a failed statement. A lost connection is dropped so the next call reconnects.
  DbStatus Fail(const PGresult* result) {
    const char* sqlstate =
        result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = sqlstate != nullptr ? sqlstate : "";
    const char* text = result != nullptr ? PQresultErrorMessage(result) : "";
    if (text == nullptr || text[0] == '\0') text = PQerrorMessage(conn_);
    const std::string message = Describe() + ": " + Shown(text);
    if (PQstatus(conn_) != CONNECTION_OK || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0) {
      Disconnect();
      return DbStatus::Fail(DbError::kUnreachable, message);
    }
    // A server that became read-only (a primary demoted, a pooler sent to a standby): the
    // next connection looks for the one that takes writes, as a multi-host URI with
    // target_session_attrs=read-write does.
    if (code == "25006") {
      Disconnect();
      return DbStatus::Fail(DbError::kUnreachable,
                            message + " (the server is read-only now; a new connection is made)");
    }
    if (code == "23505") return DbStatus::Fail(DbError::kDuplicate, message);
    if (code.rfind("23", 0) == 0 || code.rfind("22", 0) == 0) {
      return DbStatus::Fail(DbError::kInvalidArgument, message);
    }
    if (code == "42501" || code.rfind("28", 0) == 0)
      return DbStatus::Fail(DbError::kAccessDenied, message);
    if (code == "40001" || code == "40P01" || code == "55P03")
      return DbStatus::Fail(DbError::kBusy, message);
    return DbStatus::Fail(DbError::kFailed, message);
  }

  DBsSetNode node_;
  int busyWaitMs_ = kDefaultBusyWaitMs;
  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<DbBackend> MakePostgresBackend(const DBsSetNode& node) {
  return std::make_unique<PostgresBackend>(node);
}
