// The window message numbers and the trace file names are what owners, peers and log readers rely
// on: a constant changed by mistake would still pass every test that uses it on both ends, so each
// is pinned here to its number or name.
#include <qvelsocketctrl/trace_files.h>
#include <qvelsocketctrl/window_messages.h>

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace {

struct PinnedMessage {
  const char* name;
  UINT constant;
  UINT number;
};

constexpr PinnedMessage kMessages[] = {
    {"WM_QVEL_SERVER_SOCKET", WM_QVEL_SERVER_SOCKET, 9030},
    {"WM_QVEL_CLIENT_SOCKET", WM_QVEL_CLIENT_SOCKET, 9031},
    {"WM_QVEL_BACK_CLIENT_SOCKET", WM_QVEL_BACK_CLIENT_SOCKET, 9049},
    {"WM_QVEL_BREAK_SOCKET_LINK", WM_QVEL_BREAK_SOCKET_LINK, 9047},
    {"WM_QVEL_INIT_ANSWER", WM_QVEL_INIT_ANSWER, 9033},
    {"WM_QVEL_CLIENT_COMMAND", WM_QVEL_CLIENT_COMMAND, 9034},
    {"WM_QVEL_SERVER_COMMAND", WM_QVEL_SERVER_COMMAND, 9035},
    {"WM_QVEL_DEAD_STATIONS", WM_QVEL_DEAD_STATIONS, 9060},
};

TEST(Contracts, EachWindowMessageIsItsNumber) {
  std::set<UINT> seen;
  for (const PinnedMessage& message : kMessages) {
    EXPECT_EQ(message.constant, message.number) << message.name;
    EXPECT_TRUE(seen.insert(message.constant).second) << message.name << " shares its number";
  }
}

TEST(Contracts, EachTraceFileIsItsNameInItsPlace) {
  constexpr std::string_view kNames[] = {"testrecevie.log", "test.log", "testClient.log",
                                         "testClientreceive.log", "testClientSend.log"};
  EXPECT_EQ(trace_files::kServerReceive, kNames[0]);
  EXPECT_EQ(trace_files::kServerSend, kNames[1]);
  EXPECT_EQ(trace_files::kClient, kNames[2]);
  EXPECT_EQ(trace_files::kClientReceive, kNames[3]);
  EXPECT_EQ(trace_files::kClientSend, kNames[4]);
  ASSERT_EQ(trace_files::kAll.size(), std::size(kNames));
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    EXPECT_EQ(trace_files::kAll[i], kNames[i]);
}

}  // namespace
