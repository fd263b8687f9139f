// Texts from outside (a value typed, a name from the database, a line a peer sent) shown in a
// message or an event line: their control characters escaped, so that one message stays one
// line and no text can drive the terminal.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// text with every control character escaped: C0 and DEL as \n, \r, \t or \xNN, C1 (U+0080 to
// U+009F, in UTF-8) as \u0080 to \u009f. Everything else, a backslash included, stays.
std::string VisibleText(std::string_view text);

// Where the first control character of text is (C0 other than tab, DEL, or C1 in UTF-8);
// nullopt when it has none.
std::optional<std::size_t> FirstControlCharacter(std::string_view text);
