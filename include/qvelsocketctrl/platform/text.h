// Text conversions: UTF-8 in memory everywhere, UTF-16 only in fixed record fields and on disk.
// Pure functions: safe to call from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <string>
#include <string_view>

namespace qv {

// UTF-8 to UTF-16; an invalid byte sequence becomes U+FFFD.
QVEL_EXPORT std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; a code unit that is not valid UTF-16 (a lone surrogate) becomes U+FFFD.
QVEL_EXPORT std::string Utf16ToUtf8(std::u16string_view text);
// The text's UTF-16 code units as little-endian bytes, without terminator (the form of the
// registry's texts and of the trace files).
QVEL_EXPORT std::string Utf16LeBytes(std::string_view utf8);
// True when the text is valid UTF-8.
QVEL_EXPORT bool IsValidUtf8(std::string_view text);

// White space for trimming: blank, tab, CR, LF, vertical tab, form feed.
QVEL_EXPORT bool IsBlank(char c);
QVEL_EXPORT std::string TrimBoth(std::string_view text);
QVEL_EXPORT std::string TrimEnd(std::string_view text);
QVEL_EXPORT std::string TrimStart(std::string_view text);

// The two texts are the same when ASCII letters are compared without regard to case (the
// registry's key and value names, the module stations' names).
QVEL_EXPORT bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qv
