// Internal: reads a text catalog, one "KEY<TAB>text" line per entry. Blank lines and lines that
// start with '#' are skipped; in the text, \r \n \t and \\ stand for CR, LF, tab and backslash.
// Pure functions: safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace uilib_internal {

struct ParsedCatalog {
  std::map<std::string, std::string> texts;  // key -> display text (UTF-8)
  std::vector<std::string> problems;         // one line per refused line, naming source:line
};

// Parses content; a line that cannot be read is refused (and named in problems), the rest kept.
ParsedCatalog ParseCatalog(std::string_view content, std::string_view source_name);

}  // namespace uilib_internal
