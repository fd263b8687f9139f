// The component behind a PgBouncer in transaction mode, where consecutive transactions of one
// client may run on different server connections and a server connection carries whatever
// session state its last client left: nothing the component needs may live in the session.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <string>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/guid.h>
#include "db_test_support.h"

namespace {

const GUID kStudio = *qv::GuidFromText("0a1b2c3d-0000-4000-8000-0000000000a1");

// A libpq session of another program through the same pooler.
class OtherClient {
 public:
  explicit OtherClient(const DBsSetNode& node) {
    const char* keywords[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {node.strServer.c_str(),   node.strPort.c_str(),
                            node.strDatabase.c_str(), node.strUser.c_str(),
                            node.strPassword.c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 0);
  }
  ~OtherClient() { PQfinish(conn_); }
  // Runs sql outside a transaction; "" or the server's message.
  std::string Exec(const char* sql) {
    if (PQstatus(conn_) != CONNECTION_OK) return PQerrorMessage(conn_);
    PGresult* result = PQexec(conn_, sql);
    const ExecStatusType status = PQresultStatus(result);
    std::string error =
        status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(result);
    PQclear(result);
    return error;
  }

 private:
  PGconn* conn_ = nullptr;
};

class PostgresPooledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database_.Create());
    std::string why;
    const std::string uri = TestServerUri(&why);
    ASSERT_FALSE(uri.empty()) << why;
    // One server connection for every client: what one client leaves in its session, the next
    // one gets.
    switch (bouncer_.StartBouncerFor(std::getenv("QV_PG_URI_FILE"), 1)) {
      case qvtest::PgTestServer::Outcome::kStarted:
        break;
      case qvtest::PgTestServer::Outcome::kMissing:
        GTEST_SKIP() << bouncer_.why();
      case qvtest::PgTestServer::Outcome::kFailed:
        FAIL() << bouncer_.why();
    }
    pooled_ = database_.node();
    pooled_.strPort = std::to_string(bouncer_.port());
  }

  ScratchDatabase database_{Backend::kPostgres};
  qvtest::PgTestServer bouncer_;
  DBsSetNode pooled_;
};

TEST_F(PostgresPooledTest, ASessionSettingAnotherClientLeftOnTheServerConnectionChangesNoWait) {
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(pooled_), 1) << db.LastStatus().message;
  ASSERT_TRUE(db.AddDevice(kStudio, "Studio 1").ok()) << db.LastStatus().message;
  db.SetBusyWait(200);

  // Another program of the pool waits for locks forever (its statements bounded, so that a
  // component that took its wait from the session fails this test instead of hanging it).
  OtherClient other(pooled_);
  ASSERT_EQ(other.Exec("SET lock_timeout = 0"), "");
  ASSERT_EQ(other.Exec("SET statement_timeout = '10s'"), "");

  // A writer of its own (straight to the server) holds the device's row.
  auto holder = MakePostgresBackend(database_.node());
  ASSERT_TRUE(holder->Connect().ok());
  ASSERT_TRUE(holder->BeginWrite().ok());
  ASSERT_TRUE(holder
                  ->Run("UPDATE DEVICEINFO SET IFENABLE = 0 WHERE DEVICEGUID = $1",
                        {qv::GuidToText(kStudio)}, nullptr, nullptr)
                  .ok());

  const auto start = std::chrono::steady_clock::now();
  const DbStatus busy = db.SetDeviceEnabled(kStudio, 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(busy.error, DbError::kBusy) << busy.message;
  EXPECT_LT(waited, std::chrono::seconds(3)) << "the component waited as the session said";

  ASSERT_TRUE(holder->Commit().ok());
  EXPECT_TRUE(db.SetDeviceEnabled(kStudio, 1).ok()) << db.LastStatus().message;
  std::vector<SQVELCDeviceInfo> found;
  EXPECT_EQ(db.GetDeviceInfosByCondition("IFENABLE = '1'", &found), 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].strDeviceName, "Studio 1");
}

}  // namespace
