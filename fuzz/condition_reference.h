// A second reading of the condition grammar of db/condition.h, written apart from the parser
// (db/condition.cpp) so that the fuzz target can hold one against the other: here the text is
// first cut into tokens (words, "=", literals; blanks between them dropped), and the token list
// is then matched against `term (AND term)*`. Only the fuzz target uses it. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/condition.h"

namespace condition_reference {

enum class TokenKind { kWord, kEquals, kLiteral };

struct Token {
  TokenKind kind;
  std::string text;  // a word as written; a literal's characters with each "''" made one "'"
};

inline bool IsLetterDigitOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline bool IsBlankBetweenTokens(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The tokens of the text, or nullopt when a character outside a literal starts no token or a
// literal is never closed.
inline std::optional<std::vector<Token>> Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (IsBlankBetweenTokens(c)) {
      ++at;
    } else if (c == '=') {
      tokens.push_back({TokenKind::kEquals, "="});
      ++at;
    } else if (IsLetterDigitOrUnderscore(c)) {
      const std::size_t start = at;
      while (at < text.size() && IsLetterDigitOrUnderscore(text[at]))
        ++at;
      tokens.push_back({TokenKind::kWord, std::string(text.substr(start, at - start))});
    } else if (c == '\'') {
      std::string literal;
      ++at;
      for (;;) {
        if (at == text.size()) return std::nullopt;  // never closed
        if (text[at] != '\'') {
          literal += text[at++];
        } else if (at + 1 < text.size() && text[at + 1] == '\'') {
          literal += '\'';
          at += 2;
        } else {
          ++at;
          break;
        }
      }
      tokens.push_back({TokenKind::kLiteral, std::move(literal)});
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

inline std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

inline std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// UTF-8 as RFC 3629 has it: shortest forms only, no surrogates, nothing past U+10FFFF.
inline bool IsUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t extra;
    char32_t point;
    if (lead < 0x80) {
      ++at;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (at + extra >= text.size()) return false;  // cut short
    for (std::size_t i = 1; i <= extra; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const char32_t least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    at += extra + 1;
  }
  return true;
}

// The terms the grammar gives the text, or nullopt when it refuses the text.
inline std::optional<std::vector<ConditionTerm>> Parse(std::string_view text) {
  if (text.size() > kMaxConditionBytes) return std::nullopt;
  const std::optional<std::vector<Token>> tokens = Tokenize(text);
  if (!tokens) return std::nullopt;
  std::vector<ConditionTerm> terms;
  std::size_t next = 0;
  for (;;) {
    // column "=" literal
    if (next + 3 > tokens->size()) return std::nullopt;
    const Token& column = (*tokens)[next];
    const Token& equals = (*tokens)[next + 1];
    const Token& literal = (*tokens)[next + 2];
    if (column.kind != TokenKind::kWord || equals.kind != TokenKind::kEquals ||
        literal.kind != TokenKind::kLiteral) {
      return std::nullopt;
    }
    if (!IsUtf8(literal.text) || literal.text.find('\0') != std::string::npos) return std::nullopt;
    const std::string name = UpperAscii(column.text);
    if (name == "DEVICEGUID") {
      terms.push_back({DeviceColumn::kDeviceGuid, LowerAscii(literal.text)});
    } else if (name == "DEVICENAME") {
      terms.push_back({DeviceColumn::kDeviceName, literal.text});
    } else if (name == "IFENABLE" && (literal.text == "0" || literal.text == "1")) {
      terms.push_back({DeviceColumn::kIfEnable, literal.text});
    } else {
      return std::nullopt;
    }
    next += 3;
    if (next == tokens->size()) break;
    // AND
    if ((*tokens)[next].kind != TokenKind::kWord || UpperAscii((*tokens)[next].text) != "AND") {
      return std::nullopt;
    }
    ++next;
  }
  if (terms.size() > kMaxConditionTerms) return std::nullopt;
  return terms;
}

}  // namespace condition_reference
