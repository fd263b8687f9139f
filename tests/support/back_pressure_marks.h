// The back-pressure marks as the documentation gives them (docs/PROTOCOL.md: "once 64 of its
// records wait, the hub stops reading its connection until no more than 16 are left"), written
// out here instead of taken from links/queue_account.h: a test must fail when the hub's
// constants drift from the documented numbers, which it cannot when both use the same constant.
#pragma once

namespace documented {

// A source's records that may wait before its connection is no longer read...
constexpr int kHighWaterMark = 64;
// ...and at or below which it is read again.
constexpr int kLowWaterMark = 16;

}  // namespace documented
