// The codec compiled for AVX2, which protocol/codec.cpp uses on x86 processors that have it:
// the same image as the portable code, in 32-byte blocks. Internal to protocol/.
// Pure functions: any thread.
#pragma once

#include <cstdint>

#include <qvelsocketctrl/records.h>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QV_CODEC_WITH_AVX2 1

namespace codec_avx2_internal {

// True when the processor (and the system) can run the functions below.
bool ProcessorHasAvx2();

// The same as codec_internal::EncodeFieldwise and DecodeFieldwise
// (protocol/codec_paths_internal.h).
void Encode(const tagQVELCTaskCmdInfo& message, std::uint8_t* out);
void Decode(const std::uint8_t* in, tagQVELCTaskCmdInfo& out);

}  // namespace codec_avx2_internal
#endif
