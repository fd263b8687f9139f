// The shared back end: one PostgreSQL database through libpq. Connections are bounded in time
// (connect_timeout, TCP keep-alives and tcp_user_timeout) so that a server that has gone away
// fails a call within seconds instead of holding the component's lock for minutes.
#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
      DbStatus status = DbStatus::Fail(
          DbError::kUnreachable,
          Describe() + ": " + SanitizeDbMessage(PQerrorMessage(conn_), node_.strPassword));
      Disconnect();
      return status;
    }
    PQsetNoticeProcessor(conn_, &IgnoreNotice, nullptr);
    return ApplyLockWait();
  }

  bool IsConnected() const override { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

  void SetBusyWait(int milliseconds) override {
    busyWaitMs_ = milliseconds;
    if (IsConnected()) ApplyLockWait();
  }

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
    PGresult* result = PQexecParams(conn_, statement.c_str(), static_cast<int>(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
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

  DbStatus BeginSchemaChange() override {
    DbStatus status = BeginWrite();
    if (!status.ok()) return status;
    status = Run(kSchemaLockSql, {}, nullptr, nullptr);
    if (!status.ok()) Rollback();
    return status;
  }
  DbStatus BeginWrite() override { return Run("BEGIN", {}, nullptr, nullptr); }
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
    std::string where = node_.strServer.empty() ? "the local server" : node_.strServer;
    if (!node_.strPort.empty()) where += ":" + node_.strPort;
    const std::string name = node_.strDatabase.empty() ? node_.strUser : node_.strDatabase;
    const std::string named =
        name.empty() ? std::string() : "\"" + SanitizeDbMessage(name, node_.strPassword) + "\" ";
    return "the device database " + named + "on " + SanitizeDbMessage(where, node_.strPassword);
  }

 private:
  // A row another transaction holds keeps a statement waiting only this long (55P03: kBusy).
  DbStatus ApplyLockWait() {
    // The number is ours, not outside text.
    return Run("SET lock_timeout = " + std::to_string(busyWaitMs_), {}, nullptr, nullptr);
  }

  // The status for a failed statement. A lost connection is dropped so the next call reconnects.
  DbStatus Fail(const PGresult* result) {
    const char* sqlstate =
        result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string code = sqlstate != nullptr ? sqlstate : "";
    const char* text = result != nullptr ? PQresultErrorMessage(result) : "";
    if (text == nullptr || text[0] == '\0') text = PQerrorMessage(conn_);
    const std::string message = Describe() + ": " + SanitizeDbMessage(text, node_.strPassword);
    if (PQstatus(conn_) != CONNECTION_OK || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0) {
      Disconnect();
      return DbStatus::Fail(DbError::kUnreachable, message);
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
