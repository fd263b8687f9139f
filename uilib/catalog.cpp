#include "uilib/catalog.h"

#include <qvelsocketctrl/platform/text.h>

namespace uilib_internal {
namespace {

bool IsKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsValidKey(std::string_view key) {
  // IDS_OK1 passes; 1IDS, _IDS and Ids do not, nor does a key with a space before the tab.
  if (key.empty() || !(key[0] >= 'A' && key[0] <= 'Z')) return false;
  for (char c : key)
    if (!IsKeyCharacter(c)) return false;
  return true;
}

// Resolves the escapes of a catalog text; false when it holds an unknown escape.
bool Unescape(std::string_view raw, std::string& out, std::string& error) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 == raw.size()) {
      error = "a backslash at the end of the text";
      return false;
    }
    // Stepping onto the escaped character consumes it, so two backslashes followed by n give one
    // backslash and the letter n, not a line feed.
    switch (raw[++i]) {
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        error = std::string("unknown escape \\") + raw[i];
        return false;
    }
  }
  return true;
}

}  // namespace

ParsedCatalog ParseCatalog(std::string_view content, std::string_view source_name) {
  ParsedCatalog result;
  // A UTF-8 byte order mark would otherwise become part of the first line and spoil its key or its
  // leading '#'.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::size_t line_number = 0;
  while (!content.empty()) {
    // Counted before blank lines and comments are skipped, so problems name the line an editor
    // shows.
    ++line_number;
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // The last line may lack a newline; then the rest is consumed and the loop ends.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;

    const auto refuse = [&](const std::string& why) {
      result.problems.push_back(std::string(source_name) + ":" + std::to_string(line_number) +
                                ": " + why);
    };
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      refuse("no tab between key and text");
      continue;
    }
    const std::string_view key = line.substr(0, tab);
    if (!IsValidKey(key)) {
      refuse("not a resource key: '" + std::string(key.substr(0, 60)) + "'");
      continue;
    }
    if (!qv::IsValidUtf8(line)) {
      refuse(std::string(key) + ": the text is not valid UTF-8");
      continue;
    }
    std::string text;
    std::string error;
    if (!Unescape(line.substr(tab + 1), text, error)) {
      refuse(std::string(key) + ": " + error);
      continue;
    }
    // emplace leaves an existing entry untouched and reports false, which is how the first text
    // wins.
    if (!result.texts.emplace(std::string(key), std::move(text)).second)
      refuse(std::string(key) + ": given twice; the first one is kept");
  }
  return result;
}

}  // namespace uilib_internal
