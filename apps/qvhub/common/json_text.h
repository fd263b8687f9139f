// JSON written straight into a line, for the events printed per record: the same bytes as
// nlohmann's dump (no blanks, texts in UTF-8 with '"', '\\' and the control characters escaped,
// a code unit that is not valid UTF-16 as U+FFFD), without building a tree first.
// Pure functions on the caller's string: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <qvelsocketctrl/platform/guid.h>

namespace json_text {

// A JSON string of the text, quoted and escaped. `utf8` is taken as it is (it must be valid).
void AppendString(std::string* out, std::string_view utf8);
// A JSON string of the UTF-16 units up to the first NUL (at most `capacity` - 1 of them).
void AppendUtf16String(std::string* out, const char16_t* units, std::size_t capacity);
// The GUID's 36-character lower-case text, quoted.
void AppendGuid(std::string* out, const GUID& guid);
void AppendInt(std::string* out, std::int64_t value);

}  // namespace json_text
