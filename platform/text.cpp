#include <qvelsocketctrl/platform/text.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding: the code point at the front of text and the bytes it took. An
// ill-formed sequence yields kReplacement for its longest well-formed start (at least one
// byte), so that each broken piece becomes one U+FFFD and decoding goes on after it.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  // Kept apart from code_point because well-formed text may itself contain U+FFFD.
  bool valid;
};

// text must not be empty, as its first byte is read unchecked; the callers loop until nothing is
// left.
Decoded DecodeOne(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t value = 0;
  // The allowed range of the second byte narrows for some leads (no overlong forms, no
  // surrogates, nothing above U+10FFFF); later bytes are always 80..BF.
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // E0 9F BF would spell 0x7FF, which fits in two bytes, and ED A0 80 would be the surrogate
    // 0xD800.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }

  // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {kReplacement, i, false};
    const std::uint8_t b = byte(i);
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    // The byte that doesn't fit is not counted, so it is decoded next on its own: E2 41 gives
    // U+FFFD and then 'A'.
    if (b < low || b > high) return {kReplacement, i, false};
    value = value << 6 | (b & 0x3F);
  }
  return {value, length, true};
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::u16string qv::Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: a piece of one to three bytes gives one unit, and one of four bytes
  // gives two.
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = DecodeOne(text);
    text.remove_prefix(d.length);
    if (d.code_point < 0x10000) {
      out.push_back(static_cast<char16_t>(d.code_point));
    } else {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      const char32_t v = d.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string qv::Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      // Replaces this unit alone; whatever follows it is read afresh in the next round.
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

bool qv::IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = DecodeOne(text);
    if (!d.valid) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

bool qv::IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string qv::TrimStart(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && qv::IsBlank(text[begin]))
    ++begin;
  return std::string(text.substr(begin));
}

std::string qv::TrimEnd(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && qv::IsBlank(text[end - 1]))
    --end;
  return std::string(text.substr(0, end));
}

std::string qv::TrimBoth(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && qv::IsBlank(text[begin]))
    ++begin;
  // Stops at begin, so text of blanks alone gives an empty string.
  while (end > begin && qv::IsBlank(text[end - 1]))
    --end;
  return std::string(text.substr(begin, end - begin));
}

std::string qv::Utf16LeBytes(std::string_view utf8) {
  // The trace lines are ASCII but for names: each byte is its own code unit.
  if (std::none_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) != 0; })) {
    // The zero fill already supplies the high bytes: "Hi" becomes 48 00 69 00.
    std::string bytes(utf8.size() * 2, '\0');
    for (std::size_t i = 0; i < utf8.size(); ++i)
      bytes[2 * i] = utf8[i];
    return bytes;
  }
  const std::u16string units = qv::Utf8ToUtf16(utf8);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    // Low byte first: 0x20AC is written as AC 20.
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

bool qv::EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    // Letters outside A to Z stay as they are, so the bytes of non-ASCII characters must match
    // exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
