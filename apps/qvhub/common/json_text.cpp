// JSON texts, numbers and GUIDs appended to a line.
#include "apps/qvhub/common/json_text.h"

#include <charconv>

namespace json_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default:
      if (c < 0x20) {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        out->append(escaped, sizeof escaped);
      } else {
        out->push_back(static_cast<char>(c));
      }
  }
}

void AppendCodePoint(std::string* out, char32_t c) {
  if (c < 0x80) {
    AppendEscaped(out, static_cast<unsigned char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

void AppendHex(std::string* out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0x0f]);
}

}  // namespace

void AppendString(std::string* out, std::string_view utf8) {
  out->push_back('"');
  for (const char c : utf8)
    AppendEscaped(out, static_cast<unsigned char>(c));
  out->push_back('"');
}

void AppendUtf16String(std::string* out, const char16_t* units, std::size_t capacity) {
  out->push_back('"');
  const std::size_t limit = capacity == 0 ? 0 : capacity - 1;
  for (std::size_t i = 0; i < limit && units[i] != u'\0'; ++i) {
    const char16_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < limit && IsLowSurrogate(units[i + 1])) {
      AppendCodePoint(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                               (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendCodePoint(out, 0xFFFD);
    } else {
      AppendCodePoint(out, u);
    }
  }
  out->push_back('"');
}

void AppendGuid(std::string* out, const GUID& guid) {
  out->push_back('"');
  AppendHex(out, guid.Data1, 8);
  out->push_back('-');
  AppendHex(out, guid.Data2, 4);
  out->push_back('-');
  AppendHex(out, guid.Data3, 4);
  out->push_back('-');
  AppendHex(out, guid.Data4[0], 2);
  AppendHex(out, guid.Data4[1], 2);
  out->push_back('-');
  for (int i = 2; i < 8; ++i)
    AppendHex(out, guid.Data4[i], 2);
  out->push_back('"');
}

void AppendInt(std::string* out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, end);
}

}  // namespace json_text
