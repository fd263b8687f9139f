// Back-end specific behaviour: the SQLite file (WAL mode, the default place, a file of another
// program) and PostgreSQL that cannot be reached, refuses the password, or drops the connection.
// No error text ever holds the password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/home.h>
#include "db_test_support.h"
#include "tests/support/test_net.h"

namespace {

const GUID kStudio = *qv::GuidFromText("5e000000-0000-4000-8000-000000000001");
// Unlikely to occur in any ordinary message, so finding it in an error text means that the
// password was let through.
constexpr const char* kSecret = "Sekr1t-Pa55w0rd";

// A port on a loopback address of this test's own where nothing listens.
int ClosedPort(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  // The port in the address is still 0, which asks the system to pick a free one; no fixed number
  // can collide with another program.
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return -1;
  }
  socklen_t length = sizeof where;
  // Asks which port the system picked. It has to happen before the close, after which the socket
  // has no address to report.
  getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  close(fd);  // bound, never listened: a connect is refused
  return ntohs(where.sin_port);
}

TEST(SqliteFileTest, TheDefaultFileIsCreatedInQvelHomeInWalMode) {
  ScratchDatabase scratch(Backend::kSqlite);
  ASSERT_TRUE(scratch.Create());
  // A folder below the scratch folder, with a space in its name, so opening the database also has
  // to cope with a home that is not there yet.
  const std::string home = scratch.folder() + "/new home";
  qv::SetQvelHomeOverride(home);
  CQVELCDBControl db;
  // The settings are left at their defaults and name no file, which is what sends the component to
  // the home folder.
  ASSERT_EQ(db.OpenQVELManageDB(DBsSetNode{}), 1) << db.LastStatus().message;
  EXPECT_TRUE(db.AddDevice(kStudio, "Studio 1").ok());
  db.CloseQVELManageDB();
  qv::SetQvelHomeOverride("");
  EXPECT_TRUE(std::filesystem::exists(home + "/devices.db"));

  auto direct = MakeSqliteBackend(home + "/devices.db");
  ASSERT_TRUE(direct->Connect().ok());
  DbRows rows;
  ASSERT_TRUE(direct->Run("PRAGMA journal_mode", {}, &rows, nullptr).ok());
  EXPECT_EQ(rows.at(0).at(0), "wal");
}

TEST(SqliteFileTest, AFileOfAnotherProgramIsLeftAlone) {
  ScratchDatabase scratch(Backend::kSqlite);
  ASSERT_TRUE(scratch.Create());
  // One table unknown to the component makes this a valid SQLite file that belongs to somebody
  // else, not an empty one that could be taken over.
  ASSERT_TRUE(scratch.Exec("CREATE TABLE accounts (id INTEGER)").ok());
  CQVELCDBControl db;
  EXPECT_EQ(db.OpenQVELManageDB(scratch.node()), 0);
  EXPECT_EQ(db.LastStatus().error, DbError::kNotADatabase);
  sqlite3* raw = nullptr;
  // Opened through SQLite itself and read-only, so the check cannot add to the file it is
  // examining.
  ASSERT_EQ(
      sqlite3_open_v2(scratch.node().strDatabase.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  // The schema table has one row for every table and index in the file, so a count of 1 leaves
  // room only for the accounts table.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_schema", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 1) << "no table was added";
  sqlite3_finalize(count);
  sqlite3_close(raw);

  DBsSetNode missing_folder = scratch.node();
  // SQLite can create a missing file but not the folders above it, so this open has to fail, and
  // with a message that can be shown.
  missing_folder.strDatabase = scratch.folder() + "/no/such/folder/devices.db";
  EXPECT_EQ(db.OpenQVELManageDB(missing_folder), 0);
  EXPECT_FALSE(db.LastStatus().message.empty());
}

TEST(PgUnreachableTest, CallsFailCleanlyAndQuicklyWithoutThePassword) {
  const std::string address = qvtest::Ip("127.61.7.3");
  const int port = ClosedPort(address);
  ASSERT_GT(port, 0);
  DBsSetNode node;
  node.nDBType = kDbTypePostgres;
  node.strServer = address;
  node.strPort = std::to_string(port);
  node.strDatabase = "devices";
  node.strUser = "station";
  node.strPassword = kSecret;

  CQVELCDBControl db;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.OpenQVELManageDB(node), 0);
  // A refused connect returns at once. The wide limit catches a component that sits out a long
  // timeout or keeps retrying.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // LastStatus describes the latest call only, so a copy is kept after each one and all of them
  // are searched for the password at the end.
  std::vector<DbStatus> seen = {db.LastStatus()};
  EXPECT_EQ(seen.back().error, DbError::kUnreachable);
  EXPECT_NE(seen.back().message.find(address), std::string::npos) << seen.back().message;

  std::vector<SQVELCDeviceInfo> found;
  // From here on the calls are made without an open database. Each must return its failure value
  // and leave a status, and the list of devices must stay empty.
  EXPECT_EQ(db.GetDeviceInfosByCondition("DEVICENAME = 'x'", &found), 0);
  seen.push_back(db.LastStatus());
  SQVELCParamInfo info;
  EXPECT_EQ(db.GetQVELCParamInfo(&info), 0);
  seen.push_back(db.LastStatus());
  EXPECT_EQ(db.ModifyDeviceIfEnable(kStudio, 1), 0);
  seen.push_back(db.LastStatus());
  seen.push_back(db.AddDevice(kStudio, "Studio 1"));
  EXPECT_TRUE(found.empty());

  // Options that libpq cannot read are refused without repeating them.
  node.strOptions = std::string("sslmode=disable password=") + kSecret + " broken";
  EXPECT_EQ(db.OpenQVELManageDB(node), 0);
  seen.push_back(db.LastStatus());
  EXPECT_EQ(seen.back().error, DbError::kBadSettings);

  for (const DbStatus& status : seen) {
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.message.empty());
    EXPECT_EQ(status.message.find(kSecret), std::string::npos) << status.message;
    // Messages from libpq usually end in a line break, so this checks that the text is brought to
    // a single line before it is handed on.
    EXPECT_EQ(status.message.find('\n'), std::string::npos) << status.message;
  }
}

class PostgresServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without its
  // database.
  void SetUp() override { ASSERT_TRUE(database_.Create()); }
  ScratchDatabase database_{Backend::kPostgres};
};

TEST_F(PostgresServerTest, AWrongPasswordIsRefusedWithoutShowingIt) {
  DBsSetNode node = database_.node();
  // Only the password is replaced. Server, port and user stay right, so the failure must come from
  // the login and not from the network.
  node.strPassword = kSecret;
  CQVELCDBControl db;
  EXPECT_EQ(db.OpenQVELManageDB(node), 0);
  const DbStatus status = db.LastStatus();
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message.find("password authentication failed"), std::string::npos)
      << status.message;
  EXPECT_EQ(status.message.find(kSecret), std::string::npos) << status.message;
}

// A password that is also the role's or the database's name (or a part of it) is not given away
// by masking the name where it is shown: the names are shown as they are.
TEST_F(PostgresServerTest, APasswordThatIsAlsoANameIsNotGivenAwayByMaskingTheName) {
  for (const std::string& password :
       {database_.node().strUser, database_.node().strUser.substr(1)}) {
    SCOPED_TRACE(password);
    DBsSetNode node = database_.node();
    node.strPassword = password;  // wrong: the role's password is another one
    CQVELCDBControl db;
    EXPECT_EQ(db.OpenQVELManageDB(node), 0);
    const std::string message = db.LastStatus().message;
    EXPECT_NE(message.find("password authentication failed for user \"" + node.strUser + "\""),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("***"), std::string::npos) << message;
    const DbConnectionState state = db.ConnectionState();
    EXPECT_EQ(state.user, node.strUser);
    EXPECT_EQ(state.database, node.strDatabase);
  }
}

TEST_F(PostgresServerTest, AfterTheServerDropsTheConnectionALaterCallConnectsAgain) {
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(database_.node()), 1) << db.LastStatus().message;
  ASSERT_TRUE(db.AddDevice(kStudio, "Studio 1").ok());
  // Ends the other sessions on this database from a separate connection and spares its own. The
  // count must be exactly 1: with 0 the component was never cut off, and the checks after it would
  // prove nothing.
  auto drop_connections = [&] {
    DbRows rows;
    const DbStatus status = database_.Exec(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
            database_.name() + "' AND pid <> pg_backend_pid()",
        &rows);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(rows.at(0).at(0), "1") << "the component's connection was not found";
  };

  // A lookup is tried again at once on a new connection.
  drop_connections();
  std::vector<SQVELCDeviceInfo> found;
  EXPECT_EQ(db.GetDeviceInfosByCondition("DEVICENAME = 'Studio 1'", &found), 1)
      << db.LastStatus().message;
  EXPECT_EQ(found.size(), 1u);

  // A change is not repeated blindly: it fails cleanly, and the next call connects again.
  drop_connections();
  // The connection is lost before the change is sent, and the caller is told so. Repeating it
  // automatically could apply a change twice if the first attempt had got through.
  const DbStatus failed = db.RemoveDevice(kStudio);
  EXPECT_EQ(failed.error, DbError::kUnreachable) << failed.message;
  EXPECT_EQ(failed.message.find(database_.node().strPassword), std::string::npos) << failed.message;
  // The same call on the same object, without opening the database again, so the component has to
  // restore the connection by itself.
  EXPECT_TRUE(db.RemoveDevice(kStudio).ok()) << db.LastStatus().message;
  // The row of the first lookup is still in the list; it is cleared so that the empty list below
  // speaks for the second lookup alone.
  found.clear();
  // The result is 1 although no device matches: it says that the lookup worked, and the list says
  // what was found.
  EXPECT_EQ(db.GetDeviceInfosByCondition("DEVICENAME = 'Studio 1'", &found), 1);
  EXPECT_TRUE(found.empty());
}

TEST_F(PostgresServerTest, AWriteRefusedAsReadOnlyIsMadeAgainOnANewConnection) {
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(database_.node()), 1) << db.LastStatus().message;
  ASSERT_TRUE(db.AddDevice(kStudio, "Studio 1").ok());
  db.CloseQVELManageDB();
  // From another database of the server, which stays writable.
  const auto readOnly = [&](bool on) {
    const std::string sql =
        "ALTER DATABASE " + database_.name() +
        (on ? " SET default_transaction_read_only = on" : " RESET default_transaction_read_only");
    const DbStatus status = RunOnItsOwn(database_.server(), sql);
    ASSERT_TRUE(status.ok()) << status.message;
  };

  // The component's connection goes to a server that takes no writes (as a primary demoted to
  // a standby does); the next one would find it taking writes again.
  readOnly(true);
  ASSERT_EQ(db.OpenQVELManageDB(database_.node()), 1) << db.LastStatus().message;
  std::vector<SQVELCDeviceInfo> found;
  ASSERT_EQ(db.GetDeviceInfosByCondition("DEVICENAME = 'Studio 1'", &found), 1);
  readOnly(false);

  // The refusal (SQLSTATE 25006) ends that connection; the mark is made on a new one.
  const DbStatus marked = db.SetDeviceEnabled(kStudio, 1);
  EXPECT_TRUE(marked.ok()) << marked.message;
  DbRows rows;
  ASSERT_TRUE(database_.Exec("SELECT IFENABLE FROM DEVICEINFO", &rows).ok());
  EXPECT_EQ(rows, (DbRows{{"1"}}));

  // A change that is not repeated by itself fails as a lost connection, and the next call
  // connects again.
  readOnly(true);
  db.CloseQVELManageDB();
  ASSERT_EQ(db.OpenQVELManageDB(database_.node()), 1) << db.LastStatus().message;
  readOnly(false);
  const DbStatus refused = db.RemoveDevice(kStudio);
  EXPECT_EQ(refused.error, DbError::kUnreachable) << refused.message;
  EXPECT_NE(refused.message.find("read-only"), std::string::npos) << refused.message;
  EXPECT_FALSE(db.ConnectionState().connected);
  EXPECT_TRUE(db.RemoveDevice(kStudio).ok()) << db.LastStatus().message;
}

TEST_F(PostgresServerTest, TheStateNamesTheServerInUseAndNeverThePassword) {
  DBsSetNode node = database_.node();
  // Two servers: the first refuses connections, the second is the test server.
  const int closed = ClosedPort("127.0.0.1");
  ASSERT_GT(closed, 0);
  const std::string server = node.strServer + ":" + node.strPort;
  node.strServer = "127.0.0.1," + node.strServer;
  node.strPort = std::to_string(closed) + "," + node.strPort;
  node.strOptions = "target_session_attrs=read-write";
  CQVELCDBControl db;
  ASSERT_EQ(db.OpenQVELManageDB(node), 1) << db.LastStatus().message;
  DbConnectionState state = db.ConnectionState();
  EXPECT_EQ(state.backend, "postgresql");
  EXPECT_EQ(state.server, server);
  EXPECT_EQ(state.database, database_.name());
  EXPECT_TRUE(state.connected);

  DbCheckReport report;
  ASSERT_TRUE(db.CheckDatabase(&report).ok()) << db.LastStatus().message;
  EXPECT_EQ(report.where.server, server);
  EXPECT_EQ(report.serverVersion.rfind("PostgreSQL ", 0), 0u) << report.serverVersion;
  EXPECT_FALSE(report.readOnly);
  EXPECT_EQ(report.schemaVersion, 2);  // version 2: the devices' allowed sources
  EXPECT_EQ(report.devices, 0);

  // Not connected: every server the settings name.
  db.CloseQVELManageDB();
  node.strServer = "127.0.0.1";
  node.strPort = std::to_string(closed);
  EXPECT_EQ(db.OpenQVELManageDB(node), 0);
  state = db.ConnectionState();
  EXPECT_EQ(state.server, "127.0.0.1:" + std::to_string(closed));
  EXPECT_FALSE(state.connected);
  for (const std::string& text :
       {state.server, state.database, state.user, db.LastStatus().message})
    EXPECT_EQ(text.find(node.strPassword), std::string::npos) << text;
}

TEST_F(PostgresServerTest, StationsOpeningTogetherCreateTheSchemaOnce) {
  std::vector<std::thread> stations;
  // Counted from four threads at once, hence atomic. The expectation is checked after the joins,
  // on the test's own thread.
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    stations.emplace_back([&] {
      // Each thread has a component of its own, as separate stations would; they meet only in the
      // database.
      CQVELCDBControl db;
      if (db.OpenQVELManageDB(database_.node()) == 1) ++opened;
    });
  }
  for (auto& station : stations)
    station.join();
  EXPECT_EQ(opened.load(), 4);
  DbRows rows;
  ASSERT_TRUE(database_.Exec("SELECT count(*) FROM SYSPARAM", &rows).ok());
  // Four openings must leave a single row. More would mean that several stations filled the new
  // table, each believing it was the first.
  EXPECT_EQ(rows.at(0).at(0), "1");
}

}  // namespace
