// The sources a device may register from, on both back ends: allowed and denied by name or GUID,
// kept normalised, refused when they are not address blocks, gone with their device; and a
// database of the schema before them (version 1) brought up to date on first use with its
// devices kept.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <qvelsocketctrl/db/QVELCDBControl.h>
#include "db_test_support.h"
#include <qvelsocketctrl/platform/guid.h>

namespace {

const GUID kDeck = *qv::GuidFromText("0a1b2c3d-0000-4000-8000-00000000000b");
const GUID kStudio = *qv::GuidFromText("0a1b2c3d-0000-4000-8000-00000000000a");

class DeviceSourcesTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database_.Create());
    ASSERT_EQ(db_.OpenQVELManageDB(database_.node()), 1) << db_.LastStatus().message;
    ASSERT_TRUE(db_.AddDevice(kDeck, "Deck").ok());
    ASSERT_TRUE(db_.AddDevice(kStudio, "Studio").ok());
  }

  std::vector<std::string> SourcesOf(const GUID& guid) {
    std::vector<std::string> sources;
    EXPECT_TRUE(db_.GetDeviceSources(guid, &sources).ok()) << db_.LastStatus().message;
    return sources;
  }

  ScratchDatabase database_{GetParam()};
  CQVELCDBControl db_;
};

TEST_P(DeviceSourcesTest, AllowAndDenyByNameOrGuidKeepNormalisedBlocksOnce) {
  ASSERT_TRUE(db_.AllowDeviceSources("Deck", {"10.0.0.5", "10.0.1.0/24", "10.0.0.5/32"}).ok());
  ASSERT_TRUE(db_.AllowDeviceSources(qv::GuidToText(kDeck), {"192.168.0.0/16"}).ok());
  EXPECT_EQ(SourcesOf(kDeck),
            (std::vector<std::string>{"10.0.0.5", "10.0.1.0/24", "192.168.0.0/16"}));
  EXPECT_TRUE(SourcesOf(kStudio).empty());

  ASSERT_TRUE(db_.DenyDeviceSources("Deck", {"10.0.0.5", "172.16.0.0/12"}).ok());
  EXPECT_EQ(SourcesOf(kDeck), (std::vector<std::string>{"10.0.1.0/24", "192.168.0.0/16"}));

  std::vector<std::pair<GUID, std::string>> all;
  ASSERT_TRUE(db_.ListDeviceSources(&all).ok());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, kDeck);
}

TEST_P(DeviceSourcesTest, AnythingButBlocksOfAKnownDeviceChangesNothing) {
  ASSERT_TRUE(db_.AllowDeviceSources("Deck", {"10.0.0.5"}).ok());
  const struct {
    const char* device;
    std::vector<std::string> blocks;
    DbError error;
  } cases[] = {
      {"Deck", {"10.0.0.6", "10.0.0.5/24"}, DbError::kInvalidArgument},  // host bits past /24
      {"Deck", {"10.0.0.256"}, DbError::kInvalidArgument},
      {"Deck", {"010.0.0.1"}, DbError::kInvalidArgument},
      {"Deck", {"10.0.0.1/33"}, DbError::kInvalidArgument},
      {"Deck", {"10.0.0.1'); DROP TABLE DEVICEINFO; --"}, DbError::kInvalidArgument},
      {"Nobody", {"10.0.0.7"}, DbError::kNotFound},
      {"x' OR '1'='1", {"10.0.0.7"}, DbError::kNotFound},
  };
  for (const auto& c : cases) {
    const DbStatus status = db_.AllowDeviceSources(c.device, c.blocks);
    EXPECT_EQ(status.error, c.error)
        << c.device << " " << c.blocks.back() << ": " << status.message;
  }
  EXPECT_EQ(SourcesOf(kDeck), std::vector<std::string>{"10.0.0.5"});
  std::vector<SQVELCDeviceInfo> devices;
  ASSERT_TRUE(db_.ListDevices(&devices).ok());
  EXPECT_EQ(devices.size(), 2u);
}

TEST_P(DeviceSourcesTest, ARemovedDeviceTakesItsSourcesAlong) {
  ASSERT_TRUE(db_.AllowDeviceSources("Deck", {"10.0.0.5"}).ok());
  ASSERT_TRUE(db_.RemoveDevice(kDeck).ok());
  ASSERT_TRUE(db_.AddDevice(kDeck, "Deck again").ok());
  EXPECT_TRUE(SourcesOf(kDeck).empty());
}

// A database as the previous program left it: the version 1 schema, with its devices.
TEST_P(DeviceSourcesTest, ADatabaseOfThePreviousSchemaIsMigratedOnFirstUseAndKeepsItsDevices) {
  db_.CloseQVELManageDB();
  ASSERT_TRUE(database_.Exec("DROP TABLE DEVICESOURCE").ok());
  ASSERT_TRUE(database_.Exec("UPDATE QVELC_SCHEMA SET VERSION = 1").ok());
  ASSERT_TRUE(
      database_.Exec("UPDATE DEVICEINFO SET IFENABLE = 1 WHERE DEVICENAME = 'Studio'").ok());

  CQVELCDBControl reopened;
  ASSERT_EQ(reopened.OpenQVELManageDB(database_.node()), 1) << reopened.LastStatus().message;
  DbRows rows;
  ASSERT_TRUE(database_.Exec("SELECT VERSION FROM QVELC_SCHEMA", &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "2");
  std::vector<SQVELCDeviceInfo> devices;
  ASSERT_TRUE(reopened.ListDevices(&devices).ok());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].strDeviceName, "Deck");
  EXPECT_EQ(devices[1].nIfEnable, 1);
  EXPECT_TRUE(reopened.AllowDeviceSources("Studio", {"10.0.0.0/8"}).ok());
  std::vector<std::string> sources;
  ASSERT_TRUE(reopened.GetDeviceSources(kStudio, &sources).ok());
  EXPECT_EQ(sources, std::vector<std::string>{"10.0.0.0/8"});
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceSourcesTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
