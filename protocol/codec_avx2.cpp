#include "protocol/codec_avx2_internal.h"

#if defined(QV_CODEC_WITH_AVX2)

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "protocol/image_layout_internal.h"
#include "protocol/wire_text_internal.h"

// Every function here is built for AVX2 (with BMI1, which every AVX2 processor has) and runs
// only after ProcessorHasAvx2; the rest of the library stays built for the baseline processor.
#define QV_AVX2 [[gnu::target("avx2,bmi")]]

// The fields between the texts are copied as the runs they form in memory.
static_assert(RecordRunsMatchTheImage(), "the AVX2 codec copies the record's runs as they are");

namespace codec_avx2_internal {
namespace {

namespace offset = image_offset;

template <typename Part>
const std::uint8_t* BytesOf(const Part& part) {
  return reinterpret_cast<const std::uint8_t*>(&part);
}
template <typename Part>
std::uint8_t* BytesOf(Part& part) {
  return reinterpret_cast<std::uint8_t*>(&part);
}

// Copies size bytes, not overlapping: whole 32-byte blocks, the last one overlapping the one
// before; under 32 bytes the compiler's own few moves.
template <std::size_t size>
[[gnu::always_inline]] QV_AVX2 inline void CopyBytes(std::uint8_t* destination,
                                                     const std::uint8_t* source) {
  if constexpr (size < 32) {
    std::memcpy(destination, source, size);
  } else {
    for (std::size_t at = 0; at + 32 <= size; at += 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + at),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + at)));
    }
    if constexpr (size % 32 != 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + size - 32),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + size - 32)));
    }
  }
}

// Copies a text field of n units between the record and the image (the same in both
// directions on this little-endian processor): the units before the first NUL, at most n - 1,
// then zeros to the end of the field. Reads and writes only the field's 2n bytes.
//
// The field is loaded once in blocks of 16 units (the last block overlapping the one before)
// and its NULs taken as bits, one per unit. A regular field (every unit after its first NUL is
// a NUL too, its last unit among them) is its own image and is stored as loaded; any other has
// every unit from its terminator on cleared.
template <std::size_t n>
[[gnu::always_inline]] QV_AVX2 inline void CopyText(std::uint8_t* destination,
                                                    const std::uint8_t* source) {
  constexpr std::size_t kBlockUnits = 16;
  static_assert(n > kBlockUnits, "a text field longer than one block");
  constexpr std::size_t kFullBlocks = n / kBlockUnits;
  constexpr std::size_t kBlocks = kFullBlocks + (n % kBlockUnits != 0 ? 1 : 0);
  constexpr auto first_unit = [](std::size_t block) {
    return block < kFullBlocks ? kBlockUnits * block : n - kBlockUnits;
  };

  __m256i units[kBlocks];
  for (std::size_t b = 0; b < kBlocks; ++b) {
    units[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 2 * first_unit(b)));
  }

  // One bit for each NUL unit: two blocks' compare results packed to bytes (which interleaves
  // their halves, put back in order by the permutation) give one 32-bit mask.
  constexpr std::size_t kBits = n;
  constexpr std::size_t kWords = (kBits + 63) / 64;
  std::uint64_t nul_bits[kWords] = {};
  const __m256i zero = _mm256_setzero_si256();
  const auto add_bits = [&nul_bits](std::size_t unit, std::uint64_t bits) {
    nul_bits[unit / 64] |= bits << (unit % 64);
    if (unit % 64 != 0 && unit / 64 + 1 < kWords)
      nul_bits[unit / 64 + 1] |= bits >> (64 - unit % 64);
  };
  for (std::size_t b = 0; b < kBlocks; b += 2) {
    const __m256i first_nul = _mm256_cmpeq_epi16(units[b], zero);
    const __m256i second_nul = b + 1 < kBlocks ? _mm256_cmpeq_epi16(units[b + 1], zero) : zero;
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_permute4x64_epi64(_mm256_packs_epi16(first_nul, second_nul), 0xD8)));
    if (b + 1 < kBlocks && first_unit(b + 1) != first_unit(b) + kBlockUnits) {
      add_bits(first_unit(b), bits & 0xFFFF);
      add_bits(first_unit(b + 1), bits >> 16);
    } else {
      add_bits(first_unit(b), bits);
    }
  }
  // Regular: every bit from the first NUL's on is set.
  if (wire_text_internal::SetFromLowestToTop<kBits>(nul_bits)) [[likely]] {
    for (std::size_t b = 0; b < kBlocks; ++b)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + 2 * first_unit(b)), units[b]);
    return;
  }
  std::size_t first = kBits;  // the first NUL's bit, kBits when there is none
  for (std::size_t w = kWords; w-- > 0;)
    first = nul_bits[w] != 0 ? 64 * w + _tzcnt_u64(nul_bits[w]) : first;
  const std::size_t length = first < n - 1 ? first : n - 1;
  const __m256i keep_below = _mm256_set1_epi16(static_cast<short>(length));
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const auto u = static_cast<short>(first_unit(b));
    const __m256i index =
        _mm256_setr_epi16(u, u + 1, u + 2, u + 3, u + 4, u + 5, u + 6, u + 7, u + 8, u + 9, u + 10,
                          u + 11, u + 12, u + 13, u + 14, u + 15);
    const __m256i kept = _mm256_and_si256(units[b], _mm256_cmpgt_epi16(keep_below, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + 2 * first_unit(b)), kept);
  }
}

template <std::size_t n>
[[gnu::always_inline]] QV_AVX2 inline void PutText(std::uint8_t* out, std::size_t at,
                                                   const char16_t (&field)[n]) {
  CopyText<n>(out + at, BytesOf(field));
}
template <std::size_t n>
[[gnu::always_inline]] QV_AVX2 inline void GetText(const std::uint8_t* in, std::size_t at,
                                                   char16_t (&field)[n]) {
  CopyText<n>(BytesOf(field), in + at);
}

}  // namespace

bool ProcessorHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
  }();
  return has;
}

QV_AVX2 void Encode(const tagQVELCTaskCmdInfo& message, std::uint8_t* o) {
  const tagMatrixSendAndREVPara& matrix = message.matrixPara;
  const tagMatrixPortInfo& port = matrix.portInfo;
  const tagSatRecvSendAndRevPara& sat = message.satRecvPara;
  CopyBytes<offset::kMatrixPara>(o, BytesOf(message));  // nCmd .. nPheCmdType
  CopyBytes<offset::kPortInfo - offset::kMatrixPara>(o + offset::kMatrixPara, BytesOf(matrix));
  PutText(o, offset::kPortText1, port.szText1);
  CopyBytes<offset::kPortText2 - offset::kPortGuidId1>(o + offset::kPortGuidId1,
                                                       BytesOf(port.guidId1));
  PutText(o, offset::kPortText2, port.szText2);
  PutText(o, offset::kPortText3, port.szText3);
  CopyBytes<offset::kGuidSize>(o + offset::kPortGuidId2, BytesOf(port.guidId2));
  PutText(o, offset::kPointListText, matrix.pointList.szText);
  CopyBytes<4>(o + offset::kPointListValue, BytesOf(matrix.pointList.nValue));
  std::memset(o + offset::kPointListHeader, 0, offset::kPointListHeaderSize);
  CopyBytes<offset::kRecvInfo - offset::kSatRecvPara>(o + offset::kSatRecvPara, BytesOf(sat));
  PutText(o, offset::kRecvText1, sat.recvInfo.szText1);
  CopyBytes<offset::kRecvText2 - offset::kRecvGuidId>(o + offset::kRecvGuidId,
                                                      BytesOf(sat.recvInfo.guidId));
  PutText(o, offset::kRecvText2, sat.recvInfo.szText2);
  PutText(o, offset::kExtraText, sat.extraInfo.szText);
  CopyBytes<4>(o + offset::kExtraValue, BytesOf(sat.extraInfo.nValue));
  CopyBytes<offset::kGuidReservedListSize>(o + offset::kGuidReservedList,
                                           BytesOf(message.guidReservedList));
}

QV_AVX2 void Decode(const std::uint8_t* in, tagQVELCTaskCmdInfo& out) {
  tagMatrixSendAndREVPara& matrix = out.matrixPara;
  tagMatrixPortInfo& port = matrix.portInfo;
  tagSatRecvSendAndRevPara& sat = out.satRecvPara;
  CopyBytes<offset::kMatrixPara>(BytesOf(out), in);
  CopyBytes<offset::kPortInfo - offset::kMatrixPara>(BytesOf(matrix), in + offset::kMatrixPara);
  GetText(in, offset::kPortText1, port.szText1);
  CopyBytes<offset::kPortText2 - offset::kPortGuidId1>(BytesOf(port.guidId1),
                                                       in + offset::kPortGuidId1);
  GetText(in, offset::kPortText2, port.szText2);
  GetText(in, offset::kPortText3, port.szText3);
  CopyBytes<offset::kGuidSize>(BytesOf(port.guidId2), in + offset::kPortGuidId2);
  GetText(in, offset::kPointListText, matrix.pointList.szText);
  CopyBytes<4>(BytesOf(matrix.pointList.nValue), in + offset::kPointListValue);
  matrix.pointList.arrPoints.clear();  // the list header on the wire carries nothing
  CopyBytes<offset::kRecvInfo - offset::kSatRecvPara>(BytesOf(sat), in + offset::kSatRecvPara);
  GetText(in, offset::kRecvText1, sat.recvInfo.szText1);
  CopyBytes<offset::kRecvText2 - offset::kRecvGuidId>(BytesOf(sat.recvInfo.guidId),
                                                      in + offset::kRecvGuidId);
  GetText(in, offset::kRecvText2, sat.recvInfo.szText2);
  GetText(in, offset::kExtraText, sat.extraInfo.szText);
  CopyBytes<4>(BytesOf(sat.extraInfo.nValue), in + offset::kExtraValue);
  CopyBytes<offset::kGuidReservedListSize>(BytesOf(out.guidReservedList),
                                           in + offset::kGuidReservedList);
}

}  // namespace codec_avx2_internal

#endif
