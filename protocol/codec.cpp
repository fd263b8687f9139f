#include <qvelsocketctrl/codec.h>

#include "protocol/codec_avx2_internal.h"
#include "protocol/codec_paths_internal.h"

namespace {

// The AVX2 path where the processor has it, else the one for any host; the choice is made once.
void EncodeInto(const tagQVELCTaskCmdInfo& message, std::uint8_t* out) {
#if defined(QV_CODEC_WITH_AVX2)
  // Returning the void call ends the function here, so the fieldwise encoder below never runs as
  // well.
  if (codec_avx2_internal::ProcessorHasAvx2()) return codec_avx2_internal::Encode(message, out);
#endif
  codec_internal::EncodeFieldwise(message, out);
}

}  // namespace

void EncodeMessage(const tagQVELCTaskCmdInfo& message, std::uint8_t (&out)[kMessageSize]) {
  EncodeInto(message, out);
}

std::array<std::uint8_t, kMessageSize> EncodeMessage(const tagQVELCTaskCmdInfo& message) {
  // Left uninitialised: the encoder has to write all kMessageSize bytes, zeros included, or stack
  // garbage would reach the wire.
  std::array<std::uint8_t, kMessageSize> image;
  EncodeInto(message, image.data());
  return image;
}

void DecodeMessageInto(const std::uint8_t* in, tagQVELCTaskCmdInfo& out) {
#if defined(QV_CODEC_WITH_AVX2)
  if (codec_avx2_internal::ProcessorHasAvx2()) return codec_avx2_internal::Decode(in, out);
#endif
  codec_internal::DecodeFieldwise(in, out);
}

tagQVELCTaskCmdInfo DecodeMessage(const std::uint8_t* in) {
  tagQVELCTaskCmdInfo message;
  DecodeMessageInto(in, message);
  return message;
}

std::vector<codec_internal::Path> codec_internal::PathsForTesting() {
  std::vector<Path> paths{{"fieldwise", EncodeFieldwise, DecodeFieldwise}};
#if defined(QV_CODEC_WITH_AVX2)
  // Listed only where the processor can run it, since a caller invoking these pointers elsewhere
  // would hit an illegal instruction.
  if (codec_avx2_internal::ProcessorHasAvx2())
    paths.push_back({"avx2", codec_avx2_internal::Encode, codec_avx2_internal::Decode});
#endif
  return paths;
}
