#include "apps/qvhub/log/utf16_lines.h"

#include <qvelsocketctrl/platform/text.h>

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

char16_t UnitAt(const std::string& bytes, std::size_t at) {
  return static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  std::string text = qv::Utf16ToUtf8(units);
  if (bytes.size() % 2 != 0) text += kReplacementUtf8;
  return text;
}

void Utf16LineSplitter::Append(std::string_view bytes, std::vector<std::string>* lines) {
  held_.append(bytes);
  const std::string_view all(held_);
  std::size_t begin = 0;
  std::size_t at = scanned_;
  for (; at + 1 < held_.size(); at += 2) {
    const char16_t unit = UnitAt(held_, at);
    if (unit == u'\n') {
      std::size_t end = at;
      if (end - begin >= 2 && UnitAt(held_, end - 2) == u'\r') end -= 2;
      lines->push_back(Utf16LeToUtf8(all.substr(begin, end - begin)));
      begin = at + 2;
    } else if (at + 2 - begin >= kMaxLineBytes) {
      // The piece ends before a unit that would lose its meaning apart from the next one: the
      // first half of a surrogate pair, or a CR whose LF may follow.
      const std::size_t cut = (IsHighSurrogate(unit) || unit == u'\r') ? at : at + 2;
      lines->push_back(Utf16LeToUtf8(all.substr(begin, cut - begin)));
      begin = cut;
    }
  }
  held_.erase(0, begin);
  scanned_ = at - begin;
}

std::optional<std::string> Utf16LineSplitter::TakeUnfinished() {
  if (held_.empty()) return std::nullopt;
  std::string text = Utf16LeToUtf8(held_);
  Clear();
  return text;
}

void Utf16LineSplitter::Clear() {
  held_.clear();
  scanned_ = 0;
}
