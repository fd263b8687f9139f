#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "db/backend.h"

namespace {

constexpr std::size_t kMaxMessageBytes = 400;
constexpr std::string_view kMask = "***";

// Whether [pos, pos + length) of the text lies inside an occurrence of one of the names.
bool InsideAName(std::string_view text, std::size_t pos, std::size_t length,
                 const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.size() < length) continue;
    const std::size_t first = pos + length >= name.size() ? pos + length - name.size() : 0;
    for (std::size_t at = text.find(name, first); at != std::string_view::npos && at <= pos;
         at = text.find(name, at + 1)) {
      if (at + name.size() >= pos + length) return true;
    }
  }
  return false;
}

void MaskAll(std::string* text, std::string_view secret, const std::vector<std::string>& names) {
  if (secret.empty()) return;
  std::size_t pos = 0;
  while ((pos = text->find(secret, pos)) != std::string::npos) {
    if (InsideAName(*text, pos, secret.size(), names)) {
      ++pos;
      continue;
    }
    text->replace(pos, secret.size(), kMask);
    pos += kMask.size();
  }
}

// "password=VALUE" or "password='VALUE'" (any case) becomes "password=***".
void MaskPasswordSettings(std::string* text) {
  static constexpr std::string_view kKey = "password=";
  std::size_t pos = 0;
  while (true) {
    std::string lowered(*text);
    for (char& c : lowered)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t found = lowered.find(kKey, pos);
    if (found == std::string::npos) return;
    const std::size_t start = found + kKey.size();
    std::size_t end = start;
    if (end < text->size() && (*text)[end] == '\'') {
      ++end;
      while (end < text->size() && (*text)[end] != '\'')
        end += (*text)[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text->size());
    } else {
      while (end < text->size() &&
             std::string_view(" \n\"&").find((*text)[end]) == std::string_view::npos) {
        ++end;
      }
    }
    text->replace(start, end - start, kMask);
    pos = start + kMask.size();
  }
}

// "scheme://user:SECRET@host" becomes "scheme://user:***@host".
void MaskUriPasswords(std::string* text) {
  std::size_t pos = 0;
  while ((pos = text->find("://", pos)) != std::string::npos) {
    const std::size_t authority = pos + 3;
    const std::size_t end = text->find_first_of("@/ \n", authority);
    pos = authority;
    if (end == std::string::npos || (*text)[end] != '@') continue;
    const std::size_t colon = text->find(':', authority);
    if (colon == std::string::npos || colon > end) continue;
    text->replace(colon + 1, end - colon - 1, kMask);
  }
}

}  // namespace

std::vector<std::string> ShownDbNames(const DBsSetNode& node) {
  std::vector<std::string> names;
  for (const std::string* name : {&node.strUser, &node.strDatabase}) {
    if (!name->empty()) names.push_back(*name);
  }
  for (std::size_t start = 0; start <= node.strServer.size();) {
    const std::size_t comma = std::min(node.strServer.find(',', start), node.strServer.size());
    if (comma > start) names.push_back(node.strServer.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

std::string SanitizeDbMessage(std::string_view text, const std::string& password,
                              const std::vector<std::string>& names) {
  std::string out(text);
  MaskAll(&out, password, names);
  MaskPasswordSettings(&out);
  MaskUriPasswords(&out);
  // libpq ends a line where a sentence ends, or goes on with a hint: "; " keeps them apart.
  std::string line;
  line.reserve(out.size());
  bool line_break = false;
  for (char c : out) {
    if (c == '\n' || c == '\r') {
      line_break = true;
      continue;
    }
    if (c == '\t') c = ' ';
    if (c == ' ' && (line.empty() || line.back() == ' ' || line_break)) continue;
    if (line_break && !line.empty()) {
      while (!line.empty() && line.back() == ' ')
        line.pop_back();
      const char last = line.back();
      line += (last == '.' || last == ':' || last == ';' || last == '?') ? " " : "; ";
    }
    line_break = false;
    line.push_back(c);
  }
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  if (line.size() > kMaxMessageBytes) {
    std::size_t cut = kMaxMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
      --cut;  // whole characters
    line.resize(cut);
    line += "...";
  }
  return line;
}
