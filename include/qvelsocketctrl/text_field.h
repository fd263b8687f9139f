// The record's fixed UTF-16 text fields as UTF-8 strings: setting them within their limit and
// reading them up to their terminator, never touching anything outside the array.
// Pure functions on the caller's field: any thread, one field used by one thread at a time.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace text_field_internal {
// Writes utf8 (invalid sequences as U+FFFD) into the field and zero-fills the rest. A text of
// more than capacity - 1 units, or one holding a NUL, is refused (false, field unchanged) or,
// with cut, cut to fit without splitting a surrogate pair (false when something was cut).
QVEL_EXPORT bool Set(char16_t* field, std::size_t capacity, std::string_view utf8, bool cut);
QVEL_EXPORT std::string Get(const char16_t* field, std::size_t capacity);
}  // namespace text_field_internal

// The units that carry meaning: those before the first NUL, at most capacity - 1 of them (a
// field with no NUL reads as cut to its limit, as it would arrive after a send).
template <std::size_t N>
std::u16string_view TextView(const char16_t (&field)[N]) {
  static_assert(N > 0);
  std::size_t length = 0;
  while (length < N - 1 && field[length] != u'\0')
    ++length;
  return std::u16string_view(field, length);
}

// Sets the field to the text when it fits (at most N - 1 UTF-16 units, no NUL inside); else
// returns false and leaves the field unchanged.
template <std::size_t N>
bool SetText(char16_t (&field)[N], std::string_view utf8) {
  return text_field_internal::Set(field, N, utf8, /*cut=*/false);
}

// Sets the field to as much of the text as fits, ending at a whole character (and at a NUL
// inside the text). True when the whole text was stored.
template <std::size_t N>
bool SetTextCut(char16_t (&field)[N], std::string_view utf8) {
  return text_field_internal::Set(field, N, utf8, /*cut=*/true);
}

// The field's text as UTF-8 (see TextView); lone surrogates read as U+FFFD.
template <std::size_t N>
std::string GetText(const char16_t (&field)[N]) {
  return text_field_internal::Get(field, N);
}
