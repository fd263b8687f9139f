#include <qvelsocketctrl/text_field.h>

#include <algorithm>

#include <qvelsocketctrl/platform/text.h>

namespace text_field_internal {

bool Set(char16_t* field, std::size_t capacity, std::string_view utf8, bool cut) {
  if (capacity == 0) return false;
  const std::size_t limit = capacity - 1;
  std::u16string text = qv::Utf8ToUtf16(utf8);
  bool whole = true;
  if (const std::size_t nul = text.find(u'\0'); nul != std::u16string::npos) {
    if (!cut) return false;
    text.resize(nul);
    whole = false;
  }
  if (text.size() > limit) {
    if (!cut) return false;
    // With capacity 50, a pair at units 48 and 49 straddles the limit of 49, so 48 units are kept.
    std::size_t keep = limit;
    // Utf8ToUtf16 makes only whole pairs: a high surrogate at the cut has its partner after it.
    if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
    text.resize(keep);
    whole = false;
  }
  std::copy(text.begin(), text.end(), field);
  // Also writes the terminator, as at least one unit is left.
  std::fill(field + text.size(), field + capacity, u'\0');
  return whole;
}

std::string Get(const char16_t* field, std::size_t capacity) {
  if (capacity == 0) return {};
  const std::u16string_view units(field, capacity - 1);
  // Without a NUL, find gives npos and min falls back to the whole view.
  return qv::Utf16ToUtf8(units.substr(0, std::min(units.find(u'\0'), units.size())));
}

}  // namespace text_field_internal
