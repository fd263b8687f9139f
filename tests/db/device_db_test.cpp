// The device database component on both back ends, and on PostgreSQL through a PgBouncer in
// transaction mode: lookups, refused conditions, the enabled flag, the parameter record,
// administration, the schema version, and two threads at once.
#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/guid.h>
#include "db_test_support.h"

namespace {

const GUID kStudio = *qv::GuidFromText("0a1b2c3d-0000-4000-8000-00000000000a");
const GUID kDeck = *qv::GuidFromText("0a1b2c3d-0000-4000-8000-00000000000b");
const GUID kHostile = *qv::GuidFromText("0a1b2c3d-0000-4000-8000-00000000000c");
const GUID kWide = *qv::GuidFromText("0a1b2c3d-0000-4000-8000-00000000000d");
const GUID kNobody = *qv::GuidFromText("0a1b2c3d-0000-4000-8000-0000000000ff");

// The condition the hub writes for a station name: a literal with every quote doubled.
std::string NameCondition(const std::string& name) {
  std::string literal;
  for (const char c : name) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  return "DEVICENAME = '" + literal + "'";
}

std::string GuidCondition(const GUID& guid) {
  return " DEVICEGUID = '" + qv::GuidToText(guid) + "'";
}

std::vector<std::string> Names(const std::vector<SQVELCDeviceInfo>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices)
    names.push_back(device.strDeviceName);
  return names;
}

class DeviceDbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database_.Create());
    if (!database_.unavailable().empty()) GTEST_SKIP() << database_.unavailable();
    ASSERT_EQ(db_.OpenQVELManageDB(database_.node()), 1) << db_.LastStatus().message;
  }

  void Seed() {
    ASSERT_TRUE(db_.AddDevice(kStudio, "Studio 1").ok());
    ASSERT_TRUE(db_.AddDevice(kDeck, "O'Brien's deck").ok());
    ASSERT_TRUE(db_.AddDevice(kHostile, "x' OR '1'='1").ok());
    ASSERT_TRUE(db_.AddDevice(kWide, "演播室").ok());
  }

  std::vector<SQVELCDeviceInfo> Lookup(const std::string& condition) {
    std::vector<SQVELCDeviceInfo> found;
    EXPECT_EQ(db_.GetDeviceInfosByCondition(condition, &found), 1)
        << condition << ": " << db_.LastStatus().message;
    return found;
  }

  ScratchDatabase database_{GetParam()};
  CQVELCDBControl db_;
};

struct LookupCase {
  const char* label;
  std::string condition;
  std::vector<std::string> names;
};

TEST_P(DeviceDbTest, ConditionsSelectExactlyTheMatchingDevices) {
  Seed();
  std::string upper = qv::GuidToText(kStudio);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<LookupCase> cases = {
      {"by GUID as the hub writes it", GuidCondition(kStudio), {"Studio 1"}},
      {"by GUID in capitals", "DEVICEGUID='" + upper + "'", {"Studio 1"}},
      {"by name", NameCondition("Studio 1"), {"Studio 1"}},
      {"by a name with quotes", NameCondition("O'Brien's deck"), {"O'Brien's deck"}},
      {"by a name that looks like SQL", NameCondition("x' OR '1'='1"), {"x' OR '1'='1"}},
      {"by a name outside ASCII", NameCondition("演播室"), {"演播室"}},
      {"name and GUID",
       "devicename = 'Studio 1' and DeviceGuid = '" + qv::GuidToText(kStudio) + "'",
       {"Studio 1"}},
      {"name and another device's GUID",
       NameCondition("Studio 1") + " AND" + GuidCondition(kDeck),
       {}},
      {"no such GUID", GuidCondition(kNobody), {}},
      {"a GUID that is not one", "DEVICEGUID = 'not-a-guid'", {}},
      {"part of a name", NameCondition("Studio"), {}},
      {"a name in other case", NameCondition("studio 1"), {}},
      {"none enabled yet", "IFENABLE = '1'", {}},
      {"all not enabled, in name order",
       "IFENABLE = '0'",
       {"O'Brien's deck", "Studio 1", "x' OR '1'='1", "演播室"}},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = Lookup(c.condition);
    EXPECT_EQ(Names(found), c.names);
  }
  const auto studio = Lookup(GuidCondition(kStudio));
  ASSERT_EQ(studio.size(), 1u);
  EXPECT_EQ(studio[0].guidDevice, kStudio);
  EXPECT_EQ(studio[0].nIfEnable, 0);
}

TEST_P(DeviceDbTest, AnyOtherConditionIsRefusedAndChangesNothing) {
  Seed();
  const std::vector<std::string> refused = {
      "DEVICENAME = 'x' OR '1'='1'",
      "DEVICENAME = 'Studio 1' OR DEVICENAME <> ''",
      "DEVICENAME = 'Studio 1'; DROP TABLE DEVICEINFO",
      "DEVICENAME = 'Studio 1' -- the rest",
      "DEVICENAME = 'Studio 1' /* note */",
      "/* note */ DEVICENAME = 'Studio 1'",
      "PASSWORD = 'x'",
      "DEVICEINFO.DEVICENAME = 'Studio 1'",
      "DEVICENAME = 'Studio 1",
      "DEVICENAME = 'Studio 1''",
      "DEVICENAME = 'Studio 1' extra",
      "DEVICENAME = \"Studio 1\"",
      "DEVICENAME LIKE '%'",
      "DEVICENAME = 'Studio 1' AND",
      "DEVICENAME = 'a' AND AND DEVICENAME = 'b'",
      "(DEVICENAME = 'Studio 1')",
      "IFENABLE = '2'",
      "IFENABLE = 1",
      "",
      "   ",
      std::string("DEVICENAME = 'Studio\0 1'", 24),
      "DEVICENAME = '\xff\xfe'",
  };
  for (const std::string& condition : refused) {
    SCOPED_TRACE(condition);
    std::vector<SQVELCDeviceInfo> found(1);  // what was there stays as it was
    EXPECT_EQ(db_.GetDeviceInfosByCondition(condition, &found), 0);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(db_.LastStatus().error, DbError::kInvalidArgument);
  }
  EXPECT_EQ(db_.GetDeviceInfosByCondition(GuidCondition(kStudio), nullptr), 0);
  std::vector<SQVELCDeviceInfo> all;
  ASSERT_TRUE(db_.ListDevices(&all).ok());
  EXPECT_EQ(all.size(), 4u);
}

TEST_P(DeviceDbTest, EnableAndDisableMarkTheOneDevice) {
  Seed();
  EXPECT_EQ(db_.ModifyDeviceIfEnable(kStudio, 1), 1);
  EXPECT_EQ(Names(Lookup("IFENABLE = '1'")), std::vector<std::string>{"Studio 1"});
  EXPECT_EQ(Lookup(GuidCondition(kStudio)).at(0).nIfEnable, 1);
  EXPECT_EQ(Lookup(GuidCondition(kDeck)).at(0).nIfEnable, 0);
  EXPECT_EQ(db_.ModifyDeviceIfEnable(kStudio, 7), 1);  // any non-zero flag is stored as 1
  EXPECT_EQ(Lookup(GuidCondition(kStudio)).at(0).nIfEnable, 1);
  EXPECT_EQ(db_.ModifyDeviceIfEnable(kStudio, 0), 1);
  EXPECT_TRUE(Lookup("IFENABLE = '1'").empty());

  EXPECT_EQ(db_.ModifyDeviceIfEnable(kNobody, 1), 0);
  EXPECT_EQ(db_.LastStatus().error, DbError::kNotFound);
  EXPECT_EQ(db_.ModifyDeviceIfEnable(GUID{}, 0), 0);
  EXPECT_TRUE(Lookup("IFENABLE = '1'").empty());
}

TEST_P(DeviceDbTest, TheParameterRecordStartsWithItsInitialValuesAndKeepsTheLogFolder) {
  SQVELCParamInfo info;
  info.nParam1 = 99;
  info.strParam1 = "stale";
  info.nParam7 = 99;
  info.strLogPath = "stale";
  ASSERT_EQ(db_.GetQVELCParamInfo(&info), 1) << db_.LastStatus().message;
  const int numbers[] = {info.nParam1, info.nParam2, info.nParam3, info.nParam4,
                         info.nParam5, info.nParam6, info.nParam7, info.nParam8};
  EXPECT_EQ(std::vector<int>(std::begin(numbers), std::end(numbers)),
            (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(info.strParam1, "");
  EXPECT_EQ(info.strParam2, "");
  EXPECT_EQ(info.strLogPath, "");
  EXPECT_EQ(db_.GetQVELCParamInfo(nullptr), 0);

  ASSERT_TRUE(db_.SetLogPath("/srv/qv logs/trace").ok());
  ASSERT_TRUE(database_.Exec("UPDATE SYSPARAM SET NPARAM3 = 42, STRPARAM2 = 'kept'").ok());
  EXPECT_FALSE(db_.SetLogPath("bad\nfolder").ok());

  CQVELCDBControl reopened;  // another instance (another station) sees what was stored
  ASSERT_EQ(reopened.OpenQVELManageDB(database_.node()), 1);
  SQVELCParamInfo again;
  ASSERT_EQ(reopened.GetQVELCParamInfo(&again), 1);
  EXPECT_EQ(again.strLogPath, "/srv/qv logs/trace");
  EXPECT_EQ(again.nParam3, 42);
  EXPECT_EQ(again.strParam2, "kept");
  EXPECT_EQ(again.nParam8, 1);
}

TEST_P(DeviceDbTest, AdministrationKeepsGuidsAndNamesUnique) {
  Seed();
  DbStatus status = db_.AddDevice(kStudio, "Another");
  EXPECT_EQ(status.error, DbError::kDuplicate);
  EXPECT_NE(status.message.find(qv::GuidToText(kStudio)), std::string::npos) << status.message;
  EXPECT_EQ(db_.AddDevice(kNobody, "Studio 1").error, DbError::kDuplicate);
  for (const std::string& bad : {std::string(""), std::string(" Studio"), std::string("Studio "),
                                 std::string("a\tb"), std::string("\xc3"), std::string(256, 'n')}) {
    EXPECT_EQ(db_.AddDevice(kNobody, bad).error, DbError::kInvalidArgument) << bad;
  }
  EXPECT_TRUE(db_.AddDevice(kNobody, std::string(255, 'n')).ok());
  EXPECT_EQ(db_.AddDevice(GUID{}, "Null").error, DbError::kInvalidArgument);

  EXPECT_TRUE(db_.RemoveDevice(kNobody).ok());
  EXPECT_EQ(db_.RemoveDevice(kNobody).error, DbError::kNotFound);
  std::vector<SQVELCDeviceInfo> all;
  ASSERT_TRUE(db_.ListDevices(&all).ok());
  EXPECT_EQ(Names(all),
            (std::vector<std::string>{"O'Brien's deck", "Studio 1", "x' OR '1'='1", "演播室"}));
  EXPECT_EQ(all[1].guidDevice, kStudio);
}

TEST_P(DeviceDbTest, TheSchemaIsVersionedAndANewerOneIsRefused) {
  DbRows rows;
  ASSERT_TRUE(database_.Exec("SELECT VERSION FROM QVELC_SCHEMA", &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "2");  // version 2: the devices' allowed sources
  ASSERT_TRUE(db_.AddDevice(kStudio, "Studio 1").ok());
  db_.CloseQVELManageDB();

  // Opening again keeps what is there.
  ASSERT_EQ(db_.OpenQVELManageDB(database_.node()), 1);
  EXPECT_EQ(Names(Lookup(GuidCondition(kStudio))), std::vector<std::string>{"Studio 1"});
  db_.CloseQVELManageDB();

  ASSERT_TRUE(database_.Exec("UPDATE QVELC_SCHEMA SET VERSION = 99").ok());
  EXPECT_EQ(db_.OpenQVELManageDB(database_.node()), 0);
  EXPECT_EQ(db_.LastStatus().error, DbError::kNotADatabase);
  EXPECT_NE(db_.LastStatus().message.find("99"), std::string::npos) << db_.LastStatus().message;
}

TEST_P(DeviceDbTest, CallsFailCleanlyWhenNotOpen) {
  db_.CloseQVELManageDB();
  std::vector<SQVELCDeviceInfo> found;
  EXPECT_EQ(db_.GetDeviceInfosByCondition(GuidCondition(kStudio), &found), 0);
  EXPECT_EQ(db_.LastStatus().error, DbError::kNotOpen);
  SQVELCParamInfo info;
  EXPECT_EQ(db_.GetQVELCParamInfo(&info), 0);
  EXPECT_EQ(db_.ModifyDeviceIfEnable(kStudio, 1), 0);
  EXPECT_EQ(db_.AddDevice(kStudio, "Studio 1").error, DbError::kNotOpen);

  DBsSetNode unknown = database_.node();
  unknown.nDBType = 7;
  EXPECT_EQ(db_.OpenQVELManageDB(unknown), 0);
  EXPECT_EQ(db_.LastStatus().error, DbError::kBadSettings);
}

TEST_P(DeviceDbTest, TwoThreadsAtOnceEachSeeTheirOwnChanges) {
  Seed();
  std::atomic<int> failures{0};
  auto work = [&](const GUID& guid) {
    for (int i = 0; i < 25; ++i) {
      for (const int flag : {1, 0}) {
        if (db_.ModifyDeviceIfEnable(guid, flag) != 1) ++failures;
        std::vector<SQVELCDeviceInfo> found;
        if (db_.GetDeviceInfosByCondition(GuidCondition(guid), &found) != 1 || found.size() != 1 ||
            found[0].nIfEnable != flag) {
          ++failures;
        }
      }
    }
  };
  std::thread first(work, kStudio);
  std::thread second(work, kDeck);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(DeviceDbTest, AWriteThatAnotherConnectionHoldsFailsAsBusyAfterTheBusyWait) {
  Seed();
  const DBsSetNode& node = database_.node();
  auto holder = GetParam() == Backend::kSqlite ? MakeSqliteBackend(node.strDatabase)
                                               : MakePostgresBackend(node);
  ASSERT_TRUE(holder->Connect().ok());
  ASSERT_TRUE(holder->BeginWrite().ok());
  ASSERT_TRUE(holder
                  ->Run("UPDATE DEVICEINFO SET IFENABLE = 0 WHERE DEVICEGUID = $1",
                        {qv::GuidToText(kStudio)}, nullptr, nullptr)
                  .ok());
  db_.SetBusyWait(100);
  const auto start = std::chrono::steady_clock::now();
  const DbStatus busy = db_.SetDeviceEnabled(kStudio, 1);
  EXPECT_EQ(busy.error, DbError::kBusy) << busy.message;
  // Well within the wait a component has unless told otherwise.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kDefaultBusyWaitMs / 2));
  EXPECT_EQ(db_.ModifyDeviceIfEnable(kStudio, 1), 0);
  ASSERT_TRUE(holder->Commit().ok());
  EXPECT_TRUE(db_.SetDeviceEnabled(kStudio, 1).ok());
  EXPECT_EQ(Names(Lookup("IFENABLE = '1'")), std::vector<std::string>{"Studio 1"});
  EXPECT_EQ(db_.SetDeviceEnabled(GUID{}, 1).error, DbError::kNotFound);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceDbTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres,
                                           Backend::kPostgresPooled),
                         BackendName);

}  // namespace
