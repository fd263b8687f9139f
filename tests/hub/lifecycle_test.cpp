// The hub object's lifecycle and role selection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

namespace {

using namespace std::chrono_literals;
using qvtest::HubUnderTest;
using qvtest::OwnerWindow;
using qvtest::TempHome;

TEST(HubLifecycle, ConstructedAndDestroyedWithoutCreateStartsNothing) {
  TempHome home;
  // The count is taken before the hub exists and compared after its scope has closed, so a socket
  // left by either the constructor or the destructor would show.
  const std::size_t sockets = net::OpenSocketCount();
  {
    CQVELSocketCtrlWnd hub;
    CQVELSocketCtrlWndTestPeer peer(hub);
    EXPECT_EQ(peer.ServerThread(), nullptr);
    EXPECT_EQ(peer.ClientThread(), nullptr);
    EXPECT_EQ(peer.Role(), 1);
    EXPECT_EQ(hub.GetSafeHwnd(), 0u);
  }
  EXPECT_EQ(net::OpenSocketCount(), sockets);
}

// A wait of zero milliseconds only polls the thread handle: WAIT_TIMEOUT means it is not
// signalled, so the worker has not ended. No log path was stored here, which is why the default
// under the home directory is expected.
TEST(HubLifecycle, CreateStartsWorkersOpensTheDatabaseAndTakesTheDefaultLogDirectory) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  EXPECT_TRUE(qv::IsWindow(t.hub->GetSafeHwnd()));
  EXPECT_NE(peer.ServerThread(), nullptr);
  EXPECT_NE(peer.ClientThread(), nullptr);
  EXPECT_EQ(qv::WaitForSingleObject(peer.ServerThread(), 0), WAIT_TIMEOUT);  // running
  EXPECT_EQ(peer.LogPath(), home.path() + "/logs/");
  EXPECT_TRUE(qv::IsWindow(t.hub->ServerInfoDlg().GetSafeHwnd()));
  EXPECT_FALSE(t.hub->ServerInfoDlg().IsWindowVisible());
}

// A log path as written to the parameter record, and the path the hub must report after reading
// it.
struct LogDirCase {
  const char* stored;
  const char* expected;
};

class HubLogDirectory : public testing::TestWithParam<LogDirCase> {};

// The path is stored through a separate database object, which is closed again before the hub is
// created. Storing it later would miss the moment at which the hub reads it during creation.
TEST_P(HubLogDirectory, ComesFromTheParameterRecordEndingInASlash) {
  TempHome home;
  const DBsSetNode node = qvtest::SqliteNode(home.path() + "/devices.db");
  {
    CQVELCDBControl db;
    ASSERT_NE(db.OpenQVELManageDB(node), 0);
    ASSERT_TRUE(db.SetLogPath(GetParam().stored).ok());
    db.CloseQVELManageDB();
  }
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  EXPECT_EQ(peer.LogPath(), GetParam().expected);
}

// A missing slash is added, an existing one is not doubled, and the root stays "/" instead of
// becoming "//".
INSTANTIATE_TEST_SUITE_P(Cases, HubLogDirectory,
                         testing::Values(LogDirCase{"/data/logs", "/data/logs/"},
                                         LogDirCase{"/data/logs/", "/data/logs/"},
                                         LogDirCase{"/", "/"}),
                         [](const testing::TestParamInfo<LogDirCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// The workers are already running when Create fails on the database, so a failed Create still
// leaves threads behind and no window. Ending them falls to the destructor.
TEST(HubLifecycle, RefusedDatabaseFailsCreateAndTheDestructorStillEndsTheWorkers) {
  TempHome home;
  OwnerWindow owner;
  auto hub = std::make_unique<CQVELSocketCtrlWnd>();
  DBsSetNode refused;
  refused.nDBType = 99;  // no such back end
  hub->SetDBSetParam(refused, DBsSetNode{});
  EXPECT_FALSE(hub->Create(&owner));
  EXPECT_EQ(hub->GetSafeHwnd(), 0u);
  CQVELSocketCtrlWndTestPeer peer(*hub);
  ASSERT_NE(peer.ServerThread(), nullptr);
  // The hub is held by pointer so that its destruction alone can be timed. After the reset `peer`
  // refers to a hub that is gone and must not be used.
  const auto start = std::chrono::steady_clock::now();
  hub.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HubLifecycle, BothWorkersHaveEndedWhenTheDestructorReturns) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  // Handles of our own, which outlive the hub's.
  const HANDLE server = qv::DuplicateHandle(peer.ServerThread());
  const HANDLE client = qv::DuplicateHandle(peer.ClientThread());
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  // Each worker busy with a message (and then in its pause after it) as the hub goes.
  tagTaskMessageInfo info;
  info.cmdInfo = qvtest::MakeRecord(5, qvtest::GuidOf("11111111-2222-3333-4444-555555555555"));
  peer.ServerQueue().Append(info);
  peer.ClientQueue().Append(info);
  // Empty queues show that both workers have taken their message. This thread has to pump
  // meanwhile, because a worker's notification to the owner window waits until this thread handles
  // it.
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] { return peer.ServerQueue().Count() == 0 && peer.ClientQueue().Count() == 0; }, 5s));
  // Both threads are still alive just before the reset, so the signalled state seen afterwards can
  // only come from the destruction. The later waits are also zero long: the threads must have
  // ended by then, not soon after.
  EXPECT_EQ(qv::WaitForSingleObject(server, 0), WAIT_TIMEOUT);
  EXPECT_EQ(qv::WaitForSingleObject(client, 0), WAIT_TIMEOUT);
  t.hub.reset();
  EXPECT_EQ(qv::WaitForSingleObject(server, 0), WAIT_OBJECT_0);
  EXPECT_EQ(qv::WaitForSingleObject(client, 0), WAIT_OBJECT_0);
  qv::CloseHandle(server);
  qv::CloseHandle(client);
}

// A false result does not mean that nothing was created: the hub's own window stays behind when
// the owner is refused, and a second Create, with a null owner, fails as well.
TEST(HubLifecycle, CreateWithAnOwnerThatIsNotAWindowReturnsFalseButTheHubWindowExists) {
  TempHome home;
  CQVELSocketCtrlWnd hub;
  hub.SetDBSetParam(qvtest::SqliteNode(home.path() + "/devices.db"), DBsSetNode{});
  CWnd notAWindow;  // never created
  EXPECT_FALSE(hub.Create(&notAWindow));
  EXPECT_TRUE(qv::IsWindow(hub.GetSafeHwnd()));
  EXPECT_FALSE(hub.Create(nullptr));
}

// A SendMessage to another thread's window blocks the sender until that thread handles it. Here
// the receiving thread is the one destroying the hub, so a destructor that merely waited for the
// worker would deadlock. It has to let the sent message through while it waits.
TEST(HubLifecycle, DestructionCompletesWhileAWorkerNotifiesTheOwnerOnTheDestroyingThread) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  // A station message waiting for the server worker, which hands it to the owner with a
  // synchronous notification; this thread does not pump until it destroys the hub.
  tagTaskMessageInfo info;
  info.cmdInfo = qvtest::MakeRecord(5, qvtest::GuidOf("11111111-2222-3333-4444-555555555555"));
  peer.ServerQueue().Append(info);
  std::this_thread::sleep_for(300ms);  // the worker is now inside its SendMessage to the owner
  t.hub.reset();
  const auto seen = t.owner.SeenOf(WM_QVEL_SERVER_COMMAND);
  // The notification is delivered exactly once, neither dropped nor repeated by the shutdown.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].record->nCmd, 5);
}

TEST(HubRole, BadRolesAndRoleTwoOpenNothing) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  qvtest::StoreLocalIP(qvtest::Ip("127.40.1.1"));  // would listen if the role were taken
  const std::size_t sockets = net::OpenSocketCount();
  // A refused role is still recorded, as the Role check shows. Role 2 comes last on purpose: the
  // hub keeps it after the loop, and the release below is then tried in that role.
  for (int role : {-1, 3, 2}) {
    EXPECT_EQ(t.hub->InitLocalSocket(role, 0), LINKSTATUS_NONE) << role;
    EXPECT_EQ(peer.Role(), role);
    EXPECT_EQ(net::OpenSocketCount(), sockets);
    EXPECT_EQ(peer.LocalIP(), "") << "role " << role << " read no settings";
  }
  t.hub->ReleaseLocalSocket(0);  // role 2: nothing to release
  EXPECT_EQ(net::OpenSocketCount(), sockets);
}

// One hub goes through server, client and role 2 in turn. Each role's sockets are released before
// the next is taken, so every status comes from the current role alone.
TEST(HubRole, TheLinkStatusFollowsTheRoleAndItsSockets) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  EXPECT_EQ(t.hub->GetLinkStatus(), LINKSTATUS_NONE);  // server role, nothing listening
  qvtest::StoreLocalIP(qvtest::Ip("127.40.2.1"));
  ASSERT_EQ(t.hub->InitLocalSocket(1, 0), LINKSTATUS_ALL);
  EXPECT_EQ(t.hub->GetLinkStatus(), LINKSTATUS_ALL);
  t.hub->ReleaseLocalSocket(0);
  EXPECT_EQ(t.hub->GetLinkStatus(), LINKSTATUS_NONE);

  // Only .12 has a listener in this test and nothing answers on .11, so the client role can reach
  // no more than its backup link. The 1 given to StoreClientSet is the set that InitLocalSocket(0,
  // 1) reads.
  qvtest::RawServer backup(qvtest::Ip("127.40.2.12"));
  ASSERT_TRUE(backup.ok());
  qvtest::StoreClientSet(1, qvtest::Ip("127.40.2.11"), qvtest::Ip("127.40.2.12"),
                         qvtest::Ip("127.40.2.13"), "Studio 40");
  ASSERT_EQ(t.hub->InitLocalSocket(0, 1), LINKSTATUS_BACK);
  EXPECT_EQ(t.hub->GetLinkStatus(), LINKSTATUS_BACK);
  t.hub->ReleaseLocalSocket(2);
  EXPECT_EQ(t.hub->GetLinkStatus(), LINKSTATUS_NONE);
  t.hub->InitLocalSocket(2, 0);
  EXPECT_EQ(t.hub->GetLinkStatus(), LINKSTATUS_NONE);
}

// A fresh home holds no settings for either role. Both attempts must fail before a socket is
// opened, and the ready state must stay 0.
TEST(HubRole, MissingSettingsStartNoRole) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  const std::size_t sockets = net::OpenSocketCount();
  EXPECT_EQ(t.hub->InitLocalSocket(1, 0), LINKSTATUS_NONE);  // no SKParam
  EXPECT_EQ(t.hub->InitLocalSocket(0, 4), LINKSTATUS_NONE);  // no CLParam4
  EXPECT_EQ(net::OpenSocketCount(), sockets);
  EXPECT_EQ(peer.SocketReady(), 0);
}

// The call replaces the remembered node, but the connection opened by Create is left alone. The
// two can therefore name different databases from then on.
TEST(HubRole, SetDBSetParamAfterCreateKeepsTheOpenDatabase) {
  TempHome home;
  HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  CQVELSocketCtrlWndTestPeer peer(*t.hub);
  const DBsSetNode other = qvtest::SqliteNode(home.path() + "/other.db");
  t.hub->SetDBSetParam(other, DBsSetNode{});
  EXPECT_EQ(peer.DbSetNode().strDatabase, other.strDatabase);
  std::vector<SQVELCDeviceInfo> devices;
  EXPECT_TRUE(peer.Db().ListDevices(&devices).ok());  // still the first file, still open
}

}  // namespace
