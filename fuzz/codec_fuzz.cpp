// The wire decoder and encoder on arbitrary 1060-byte images (shorter inputs are zero-filled):
// decode(encode(x)) == x for every record decode returns, the re-encoded image equals the input
// with its text fields normalised (cut to the field, zeros after the first NUL) and the list
// header zeroed, decoding into a used record gives the same record as a fresh decode, and every
// path of the codec this processor can run agrees with the one the public functions take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/text_field.h>
#include "fuzz/fuzz_check.h"
#include "protocol/codec_paths_internal.h"

namespace {

// The text fields of the image, from the record's layout: byte offset and size in UTF-16 units.
struct TextFieldAt {
  std::size_t offset;
  std::size_t units;
};
constexpr TextFieldAt kTextFields[] = {
    {68, 50},    // matrixPara.portInfo.szText1
    {192, 50},   // matrixPara.portInfo.szText2
    {292, 50},   // matrixPara.portInfo.szText3
    {408, 50},   // matrixPara.pointList.szText
    {540, 50},   // satRecvPara.recvInfo.szText1
    {660, 100},  // satRecvPara.recvInfo.szText2
    {860, 50},   // satRecvPara.extraInfo.szText
};
constexpr std::size_t kListHeaderOffset = 512;
constexpr std::size_t kListHeaderSize = 20;

// The image an encoder must produce for a decoded input, unit by unit.
void Normalise(std::uint8_t* image) {
  for (const TextFieldAt& field : kTextFields) {
    bool ended = false;
    for (std::size_t unit = 0; unit < field.units; ++unit) {
      std::uint8_t* at = image + field.offset + 2 * unit;
      if (at[0] == 0 && at[1] == 0) ended = true;
      if (ended || unit == field.units - 1) at[0] = at[1] = 0;
    }
  }
  std::memset(image + kListHeaderOffset, 0, kListHeaderSize);
}

template <std::size_t N>
void CheckTextField(const char16_t (&field)[N]) {
  const std::string text = GetText(field);
  FUZZ_CHECK(qv::IsValidUtf8(text));
  FUZZ_CHECK(TextView(field).size() < N);
  // A text read from a field always fits the field again, whole.
  char16_t again[N];
  FUZZ_CHECK(SetTextCut(again, text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMessageSize + 16) return 0;
  // The first byte picks a misalignment, so the decoder's block copies see every alignment.
  const std::size_t shift = size > 0 ? data[0] % 16 : 0;
  // The input in a heap block of its exact image size: ASan sees any read past the image.
  auto* block = static_cast<std::uint8_t*>(std::calloc(1, kMessageSize + shift));
  std::uint8_t* image = block + shift;
  if (size > 1) std::memcpy(image, data + 1, size - 1 < kMessageSize ? size - 1 : kMessageSize);

  const tagQVELCTaskCmdInfo decoded = DecodeMessage(image);
  FUZZ_CHECK(decoded.matrixPara.pointList.arrPoints.empty());

  std::uint8_t encoded[kMessageSize];
  EncodeMessage(decoded, encoded);
  static const auto paths = codec_internal::PathsForTesting();
  for (const codec_internal::Path& path : paths) {
    tagQVELCTaskCmdInfo by_path;
    by_path.matrixPara.pointList.arrPoints.resize(1);
    path.decode(image, by_path);  // the input as it came, before it is normalised
    FUZZ_CHECK(by_path == decoded);
    std::uint8_t by_path_image[kMessageSize];
    path.encode(decoded, by_path_image);
    FUZZ_CHECK(std::memcmp(by_path_image, encoded, kMessageSize) == 0);
  }

  Normalise(image);
  FUZZ_CHECK(std::memcmp(encoded, image, kMessageSize) == 0);
  FUZZ_CHECK(DecodeMessage(encoded) == decoded);
  FUZZ_CHECK(EncodeMessage(decoded) == EncodeMessage(DecodeMessage(encoded)));

  // Decoding over a record that held other values (and points) overwrites all of it.
  tagQVELCTaskCmdInfo reused;
  reused.nCmd = 77;
  reused.matrixPara.pointList.arrPoints.resize(3);
  SetText(reused.satRecvPara.recvInfo.szText2, "left over");
  DecodeMessageInto(encoded, reused);
  FUZZ_CHECK(reused == decoded);

  CheckTextField(decoded.matrixPara.portInfo.szText1);
  CheckTextField(decoded.matrixPara.portInfo.szText2);
  CheckTextField(decoded.matrixPara.portInfo.szText3);
  CheckTextField(decoded.matrixPara.pointList.szText);
  CheckTextField(decoded.satRecvPara.recvInfo.szText1);
  CheckTextField(decoded.satRecvPara.recvInfo.szText2);
  CheckTextField(decoded.satRecvPara.extraInfo.szText);

  std::free(block);
  return 0;
}
