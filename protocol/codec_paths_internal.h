// The codec's paths behind protocol/codec.h, which picks one for the processor it runs on.
// Internal to protocol/ and its tests. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <qvelsocketctrl/records.h>

namespace codec_internal {

// Any host, field by field (the texts in SSE2 blocks where the target has SSE2).
// Encode writes the kMessageSize-byte image at out; decode overwrites every field of out.
void EncodeFieldwise(const tagQVELCTaskCmdInfo& message, std::uint8_t* out);
void DecodeFieldwise(const std::uint8_t* in, tagQVELCTaskCmdInfo& out);

struct Path {
  const char* name;
  void (*encode)(const tagQVELCTaskCmdInfo& message, std::uint8_t* out);
  void (*decode)(const std::uint8_t* in, tagQVELCTaskCmdInfo& out);
};
// Test hook: every path of this build that this processor can run.
std::vector<Path> PathsForTesting();

}  // namespace codec_internal
