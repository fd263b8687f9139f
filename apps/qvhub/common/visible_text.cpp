// Control characters made visible.
#include "apps/qvhub/common/visible_text.h"

#include <fmt/format.h>

namespace {

// The length of a C1 control character (C2 80 to C2 9F) at text[at], or 0.
std::size_t C1At(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead != 0xC2 || at + 1 >= text.size()) return 0;
  const auto next = static_cast<unsigned char>(text[at + 1]);
  return next >= 0x80 && next <= 0x9F ? 2 : 0;
}

bool IsC0OrDelete(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (const std::size_t c1 = C1At(text, at); c1 > 0) {
      visible += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at + 1]));
      at += c1 - 1;
    } else if (c == '\n') {
      visible += "\\n";
    } else if (c == '\r') {
      visible += "\\r";
    } else if (c == '\t') {
      visible += "\\t";
    } else if (IsC0OrDelete(c)) {
      visible += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      visible += c;
    }
  }
  return visible;
}

std::optional<std::size_t> FirstControlCharacter(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((IsC0OrDelete(text[at]) && text[at] != '\t') || C1At(text, at) > 0) return at;
  }
  return std::nullopt;
}
