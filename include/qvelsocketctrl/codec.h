// The 1060-byte wire image of tagQVELCTaskCmdInfo: little-endian integers, GUIDs in the Windows
// layout, UTF-16LE text fields zero-filled after their terminator, no padding, and a 20-byte
// list header of zeros where the in-process point list sits. On a processor with AVX2,
// EncodeMessage and DecodeMessageInto each take under twice a memcpy of the 1060 bytes
// (bench/codec_bench.cpp). Pure functions: any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <array>
#include <cstdint>

#include <qvelsocketctrl/records.h>

// Writes every field at its offset. A text field is written up to its first NUL and zero-filled
// to its end; a field with no NUL inside its array is cut to its limit (capacity - 1 units)
// and terminated. The list header (bytes 512..531) is written as zeros; arrPoints never travels.
QVEL_EXPORT void EncodeMessage(const tagQVELCTaskCmdInfo& message,
                               std::uint8_t (&out)[kMessageSize]);
QVEL_EXPORT std::array<std::uint8_t, kMessageSize> EncodeMessage(
    const tagQVELCTaskCmdInfo& message);

// Reads a record from kMessageSize bytes at in (any alignment). Each text is taken up to its
// first NUL and zero-filled after it; a text with no NUL is cut to its field's limit, so nothing
// outside the field is read. The list header bytes are ignored: arrPoints is empty.
// Hot paths use DecodeMessageInto: this form also pays for constructing the new record.
QVEL_EXPORT tagQVELCTaskCmdInfo DecodeMessage(const std::uint8_t* in);
// The same into an existing record, overwriting every field (arrPoints is emptied, its
// capacity kept).
QVEL_EXPORT void DecodeMessageInto(const std::uint8_t* in, tagQVELCTaskCmdInfo& out);
inline tagQVELCTaskCmdInfo DecodeMessage(const std::array<std::uint8_t, kMessageSize>& in) {
  return DecodeMessage(in.data());
}
