// The command codes carried in tagQVELCTaskCmdInfo::nCmd and the peripheral command kinds of
// nPheCmdType. Constants: usable from any thread.
#pragma once

#include <cstdint>

// nCmd. Any other value is a task command passed to the receiver's owner window.
constexpr std::int32_t CMD_STATION_INIT = 1;     // station to server: the station announces itself
constexpr std::int32_t CMD_INIT_ANSWER = 2;      // server to station: registration acknowledged
constexpr std::int32_t CMD_TEST_LIVE = 3;        // server to each station: liveness probe
constexpr std::int32_t CMD_DROP_MAIN_LINK = 20;  // server to all: drop the main-server link
constexpr std::int32_t CMD_RELINK_MAIN = 21;     // server to all: connect the main server again
constexpr std::int32_t CMD_NOTIFY_ALL = 28;      // server to all: broadcast for every owner
constexpr std::int32_t CMD_DEAD_WARN = 39;       // server to the task monitor: stations died

// nPheCmdType. Not PHE_CMD_NONE makes the message a peripheral command whatever its nCmd.
constexpr std::int32_t PHE_CMD_NONE = 0;      // task command
constexpr std::int32_t PHE_CMD_MATRIX = 1;    // matrix switcher command (matrixPara)
constexpr std::int32_t PHE_CMD_SAT_RECV = 2;  // satellite receiver command (satRecvPara)
