// The command numbers as peers put them on the wire, written out here instead of taken from
// protocol/command_codes.h: a test that plays a peer (or the owner) must fail when the hub's
// constant drifts from the number, which it cannot when both ends use the same constant.
// tests/protocol/command_codes_test.cpp pins the hub's constants to these same numbers.
#pragma once

#include <cstdint>

namespace wire {

// nCmd
constexpr std::int32_t kStationInit = 1;
constexpr std::int32_t kInitAnswer = 2;
constexpr std::int32_t kTestLive = 3;
constexpr std::int32_t kDropMainLink = 20;
constexpr std::int32_t kRelinkMain = 21;
constexpr std::int32_t kNotifyAll = 28;
constexpr std::int32_t kDeadWarn = 39;

// nPheCmdType
constexpr std::int32_t kPheMatrix = 1;
constexpr std::int32_t kPheSatRecv = 2;

}  // namespace wire
