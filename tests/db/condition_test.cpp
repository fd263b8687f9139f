// The condition parser's accepted forms and what it makes of them. (What it refuses is tested
// through the component on both back ends.)
#include "db/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct AcceptedCase {
  std::string text;
  std::vector<ConditionTerm> terms;
};

TEST(ConditionParserTest, AcceptedFormsGiveTheirTerms) {
  const std::string guid = "0a1b2c3d-0000-4000-8000-00000000000a";
  const std::vector<AcceptedCase> cases = {
      {" DEVICEGUID = '" + guid + "'", {{DeviceColumn::kDeviceGuid, guid}}},
      {"DEVICEGUID='0A1B2C3D-0000-4000-8000-00000000000A'", {{DeviceColumn::kDeviceGuid, guid}}},
      {"devicename = 'Studio 1'", {{DeviceColumn::kDeviceName, "Studio 1"}}},
      {"\tDeviceName\r\n=\n'O''Brien''s'  ", {{DeviceColumn::kDeviceName, "O'Brien's"}}},
      {"DEVICENAME = ''", {{DeviceColumn::kDeviceName, ""}}},
      {"DEVICENAME = ''''", {{DeviceColumn::kDeviceName, "'"}}},
      {"DEVICENAME = 'x'' OR ''1''=''1'", {{DeviceColumn::kDeviceName, "x' OR '1'='1"}}},
      {"DEVICENAME = 'a -- b; /* c */'", {{DeviceColumn::kDeviceName, "a -- b; /* c */"}}},
      {"DEVICENAME = 'AND'", {{DeviceColumn::kDeviceName, "AND"}}},
      {"IFENABLE = '1'", {{DeviceColumn::kIfEnable, "1"}}},
      {"DEVICENAME = 'a' and DEVICEGUID = '" + guid + "'AND IFENABLE='0'",
       {{DeviceColumn::kDeviceName, "a"},
        {DeviceColumn::kDeviceGuid, guid},
        {DeviceColumn::kIfEnable, "0"}}},
  };
  for (const AcceptedCase& c : cases) {
    std::string error;
    const auto terms = ParseCondition(c.text, &error);
    ASSERT_TRUE(terms.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*terms, c.terms) << c.text;
  }
}

TEST(ConditionParserTest, RefusalsSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DEVICENAME = 'a' OR '1'='1'", "expected AND"},
      {"DEVICENAME = 'a'; DROP TABLE DEVICEINFO", "unexpected text after a term"},
      {"SECRET = 'a'", "unknown column"},
      {"DEVICENAME = 'a", "unbalanced quote"},
      {"ANDDEVICENAME = 'a'", "unknown column"},
      {"DEVICENAME = 'a' ANDDEVICENAME = 'b'", "expected AND"},
  };
  for (const auto& [text, reason] : cases) {
    std::string error;
    EXPECT_FALSE(ParseCondition(text, &error).has_value()) << text;
    EXPECT_EQ(error, reason) << text;
  }
  // Size limits keep a hostile text from costing much.
  std::string many = "DEVICENAME = 'a'";
  for (std::size_t i = 1; i < kMaxConditionTerms; ++i)
    many += " AND DEVICENAME = 'a'";
  EXPECT_TRUE(ParseCondition(many, nullptr).has_value());
  EXPECT_FALSE(ParseCondition(many + " AND DEVICENAME = 'a'", nullptr).has_value());
  EXPECT_FALSE(
      ParseCondition("DEVICENAME = '" + std::string(kMaxConditionBytes, 'a') + "'", nullptr));
}

}  // namespace
