// The text fields' share of the wire codec: a field copied between a record's char16_t array
// and its UTF-16LE image, its terminator found a block of units at a time, the units before it
// copied whole and the rest zero-filled. Internal to protocol/ and its tests.
// Pure functions: any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wire_text_internal {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the text copy knows little- and big-endian hosts only");

// The number of units before the first NUL among the first `limit` units at `units` (two bytes
// each, any alignment), or `limit` when there is none. Reads only those 2 * limit bytes. A NUL
// is a whole unit of zeros: in either byte order, zero is zero.
//
// Any target: four units to a 64-bit word, tested lane by lane without carries between lanes
// (a lane becomes 0x8000 exactly when it is zero), the last word overlapping the one before.
template <std::size_t limit>
std::size_t UnitsBeforeNulPortable(const std::uint8_t* units) {
  constexpr std::size_t kWordUnits = 4;
  if constexpr (limit < kWordUnits) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (units[2 * i] == 0 && units[2 * i + 1] == 0) return i;
    }
    return limit;
  } else {
    constexpr std::uint64_t kLow15 = 0x7FFF'7FFF'7FFF'7FFFu;
    const auto first_nul_from = [units](std::size_t at) -> std::size_t {
      std::uint64_t word;
      std::memcpy(&word, units + 2 * at, 8);
      const std::uint64_t nul_lanes = ~(((word & kLow15) + kLow15) | word | kLow15);
      if (nul_lanes == 0) return limit;
      // The unit first in memory is the word's low lane on a little-endian host, its high lane
      // on a big-endian one.
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(nul_lanes)
                                                                 : std::countl_zero(nul_lanes);
      return at + static_cast<std::size_t>(bit) / 16;
    };
    std::size_t at = 0;
    for (; at + kWordUnits <= limit; at += kWordUnits) {
      if (const std::size_t found = first_nul_from(at); found != limit) return found;
    }
    return at < limit ? first_nul_from(limit - kWordUnits) : limit;
  }
}

// Copies a text field of n units from source to destination (bytes, any alignment, not
// overlapping): the units before the first NUL, at most n - 1 of them, then zeros to the end of
// the field. Reads and writes only the field's 2n bytes. One side is the record's array in host
// order, the other the UTF-16LE image; swapping a unit's bytes is its own inverse, so the same
// copy serves encode and decode.
//
// Any target: the terminator found a word at a time, the units before it copied whole.
template <std::size_t n>
void CopyTextFieldPortable(std::uint8_t* destination, const std::uint8_t* source) {
  static_assert(n >= 1);
  const std::size_t length = UnitsBeforeNulPortable<n - 1>(source);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(destination, source, 2 * length);
  } else {
    for (std::size_t i = 0; i < length; ++i) {
      destination[2 * i] = source[2 * i + 1];
      destination[2 * i + 1] = source[2 * i];
    }
  }
  std::memset(destination + 2 * length, 0, 2 * (n - length));
}

// True when the field's bit string (kBits bits, lowest first, in 64-bit words, the bits above
// kBits clear) holds at least one set bit and every bit from the lowest set one to the top is
// set: x | (x - 1) sets the bits below the lowest set one, borrowing across the words.
template <std::size_t kBits, std::size_t kWords>
[[gnu::always_inline]] inline bool SetFromLowestToTop(const std::uint64_t (&words)[kWords]) {
  static_assert(kWords == (kBits + 63) / 64);
  std::uint64_t borrow = 1;
  bool all_set = true;
  for (std::size_t w = 0; w < kWords; ++w) {
    const std::uint64_t minus = words[w] - borrow;
    const std::uint64_t valid = w + 1 < kWords || kBits % 64 == 0
                                    ? ~std::uint64_t{0}
                                    : (std::uint64_t{1} << kBits % 64) - 1;
    all_set = all_set & ((words[w] | minus) == valid);
    borrow = words[w] < borrow ? 1 : 0;
  }
  return all_set && borrow == 0;
}

#if defined(__SSE2__)
// The same in blocks of eight units, loaded once (the last block overlapping the one before
// when n is no multiple of 8), their NULs taken as one bit per unit. A regular field (every unit
// after its first NUL a NUL too, the last unit among them: what SetText and every encoder of
// this protocol leave) is its own image and is stored as loaded; any other is stored with every
// unit from its terminator on cleared. Copies of a length known only at run time would cost
// more than the whole field: the compiler's inline forms of them are slow to start.
template <std::size_t n>
[[gnu::always_inline]] inline void CopyTextFieldSse2(std::uint8_t* destination,
                                                     const std::uint8_t* source) {
  static_assert(n >= 8, "a text field of at least one block");
  constexpr std::size_t kBlockUnits = 8;
  constexpr std::size_t kFullBlocks = n / kBlockUnits;
  constexpr std::size_t kBlocks = kFullBlocks + (n % kBlockUnits != 0 ? 1 : 0);
  constexpr auto first_unit = [](std::size_t block) {
    return block < kFullBlocks ? kBlockUnits * block : n - kBlockUnits;
  };

  __m128i units[kBlocks];
  for (std::size_t b = 0; b < kBlocks; ++b)
    units[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * first_unit(b)));

  // Bit i set when unit i is a NUL; two neighbouring blocks give one 16-bit mask.
  constexpr std::size_t kWords = (n + 63) / 64;
  std::uint64_t nul_bits[kWords] = {};
  const auto add_bits = [&nul_bits](std::size_t unit, std::uint64_t bits) {
    nul_bits[unit / 64] |= bits << (unit % 64);
    if (unit % 64 != 0 && unit / 64 + 1 < kWords)
      nul_bits[unit / 64 + 1] |= bits >> (64 - unit % 64);
  };
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t b = 0; b < kBlocks; b += 2) {
    const __m128i nul_first = _mm_cmpeq_epi16(units[b], zero);
    if (b + 1 < kFullBlocks) {
      const __m128i nul_second = _mm_cmpeq_epi16(units[b + 1], zero);
      add_bits(first_unit(b), static_cast<std::uint64_t>(static_cast<unsigned>(
                                  _mm_movemask_epi8(_mm_packs_epi16(nul_first, nul_second)))));
    } else {
      add_bits(first_unit(b), static_cast<std::uint64_t>(static_cast<unsigned>(
                                  _mm_movemask_epi8(_mm_packs_epi16(nul_first, zero)))));
      if (b + 1 < kBlocks) {
        const __m128i nul_last = _mm_cmpeq_epi16(units[b + 1], zero);
        add_bits(first_unit(b + 1), static_cast<std::uint64_t>(static_cast<unsigned>(
                                        _mm_movemask_epi8(_mm_packs_epi16(nul_last, zero)))));
      }
    }
  }
  if (SetFromLowestToTop<n>(nul_bits)) [[likely]] {
    // Regular: the field is its own image.
    for (std::size_t b = 0; b < kBlocks; ++b)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 2 * first_unit(b)), units[b]);
    return;
  }
  // The lowest bit set; the last unit is the terminator when no unit before it is.
  std::size_t length = n - 1;
  for (std::size_t w = kWords; w-- > 0;) {
    const std::size_t candidate = 64 * w + static_cast<std::size_t>(std::countr_zero(nul_bits[w]));
    length = nul_bits[w] != 0 && candidate < length ? candidate : length;
  }

  const __m128i keep_below = _mm_set1_epi16(static_cast<short>(length));
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const auto u = static_cast<short>(first_unit(b));
    const __m128i index = _mm_setr_epi16(u, u + 1, u + 2, u + 3, u + 4, u + 5, u + 6, u + 7);
    const __m128i kept = _mm_and_si128(units[b], _mm_cmpgt_epi16(keep_below, index));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 2 * first_unit(b)), kept);
  }
}
#endif

template <std::size_t n>
[[gnu::always_inline]] inline void CopyTextField(std::uint8_t* destination,
                                                 const std::uint8_t* source) {
#if defined(__SSE2__)
  if constexpr (n >= 8) {
    CopyTextFieldSse2<n>(destination, source);
    return;
  }
#endif
  CopyTextFieldPortable<n>(destination, source);
}

}  // namespace wire_text_internal
