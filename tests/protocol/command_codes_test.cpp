// Every command code is the number its peers send: a constant changed by mistake would still pass
// every test that uses the constant on both ends, so each one is pinned here to its number.
#include <qvelsocketctrl/command_codes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

struct PinnedCode {
  const char* name;
  std::int32_t constant;
  std::int32_t number;  // on the wire
};

constexpr PinnedCode kCommands[] = {
    {"CMD_STATION_INIT", CMD_STATION_INIT, 1}, {"CMD_INIT_ANSWER", CMD_INIT_ANSWER, 2},
    {"CMD_TEST_LIVE", CMD_TEST_LIVE, 3},       {"CMD_DROP_MAIN_LINK", CMD_DROP_MAIN_LINK, 20},
    {"CMD_RELINK_MAIN", CMD_RELINK_MAIN, 21},  {"CMD_NOTIFY_ALL", CMD_NOTIFY_ALL, 28},
    {"CMD_DEAD_WARN", CMD_DEAD_WARN, 39},
};

constexpr PinnedCode kPeripheralKinds[] = {
    {"PHE_CMD_NONE", PHE_CMD_NONE, 0},
    {"PHE_CMD_MATRIX", PHE_CMD_MATRIX, 1},
    {"PHE_CMD_SAT_RECV", PHE_CMD_SAT_RECV, 2},
};

TEST(CommandCodes, EachCommandIsItsNumberOnTheWire) {
  std::set<std::int32_t> seen;
  for (const PinnedCode& code : kCommands) {
    EXPECT_EQ(code.constant, code.number) << code.name;
    EXPECT_TRUE(seen.insert(code.constant).second) << code.name << " shares its number";
  }
}

TEST(CommandCodes, EachPeripheralKindIsItsNumberOnTheWire) {
  for (const PinnedCode& kind : kPeripheralKinds)
    EXPECT_EQ(kind.constant, kind.number) << kind.name;
}

}  // namespace
