#include "db/condition.h"

#include <cctype>

#include <qvelsocketctrl/platform/text.h>

namespace {

struct ColumnSpelling {
  const char* name;
  DeviceColumn column;
};
// These spellings go into the statement as they stand, so they must match the table's columns. A
// new column also needs a case in Parser::Check, or its terms are refused.
constexpr ColumnSpelling kColumns[] = {
    {"DEVICEGUID", DeviceColumn::kDeviceGuid},
    {"DEVICENAME", DeviceColumn::kDeviceName},
    {"IFENABLE", DeviceColumn::kIfEnable},
};

bool IsWordChar(char c) {
  // isalnum is undefined for negative values, hence the cast for bytes above 0x7F.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<std::vector<ConditionTerm>> Parse(std::string* error) {
    std::vector<ConditionTerm> terms;
    while (true) {
      // Tested before each term, so eight terms pass when the text ends there, while an AND after
      // the eighth is refused whatever follows it.
      if (terms.size() == kMaxConditionTerms) return Stop(error, "too many terms");
      ConditionTerm term{};
      if (!Term(&term, error)) return std::nullopt;
      terms.push_back(std::move(term));
      SkipBlanks();
      if (AtEnd()) return terms;
      // An empty word means the next character cannot start one, such as ")". No blank is needed
      // after the closing quote, so '1'AND is accepted.
      const std::string_view word = Word();
      if (!EqualsIgnoringCase(word, "AND")) {
        return Stop(error, word.empty() ? "unexpected text after a term" : "expected AND");
      }
    }
  }

 private:
  bool Term(ConditionTerm* term, std::string* error) {
    SkipBlanks();
    const std::string_view word = Word();
    if (word.empty()) return Refuse(error, "expected a column name");
    bool known = false;
    for (const ColumnSpelling& spelling : kColumns) {
      if (EqualsIgnoringCase(word, spelling.name)) {
        term->column = spelling.column;
        known = true;
      }
    }
    if (!known) return Refuse(error, "unknown column");
    SkipBlanks();
    if (AtEnd() || text_[pos_] != '=') return Refuse(error, "expected = after the column");
    ++pos_;
    SkipBlanks();
    if (!Literal(&term->value, error)) return false;
    return Check(term, error);
  }

  bool Literal(std::string* value, std::string* error) {
    if (AtEnd() || text_[pos_] != '\'') return Refuse(error, "expected a quoted literal");
    ++pos_;
    while (true) {
      if (AtEnd()) return Refuse(error, "unbalanced quote");
      // A quote is judged by the character after it. In 'O''Brien' the quote after O is followed
      // by another, so one quote is stored and both are skipped; the last one has no quote after
      // it and closes the literal, giving O'Brien. The literal '' gives an empty value.
      const char c = text_[pos_++];
      if (c != '\'') {
        value->push_back(c);
        continue;
      }
      if (!AtEnd() && text_[pos_] == '\'') {  // a doubled quote stands for one
        value->push_back('\'');
        ++pos_;
        continue;
      }
      return true;
    }
  }

  static bool Check(ConditionTerm* term, std::string* error) {
    if (!qv::IsValidUtf8(term->value) || term->value.find('\0') != std::string::npos) {
      return Refuse(error, "a literal is not valid text");
    }
    switch (term->column) {
      case DeviceColumn::kDeviceGuid:
        // The statement compares with a plain =, so the case is evened out here.
        for (char& c : term->value)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return true;
      case DeviceColumn::kIfEnable:
        if (term->value != "0" && term->value != "1") {
          return Refuse(error, "IFENABLE takes '0' or '1'");
        }
        return true;
      case DeviceColumn::kDeviceName:
        return true;
    }
    return false;
  }

  std::string_view Word() {
    const std::size_t start = pos_;
    while (!AtEnd() && IsWordChar(text_[pos_]))
      ++pos_;
    // A view into the caller's text, not a copy; it is used only while parsing.
    return text_.substr(start, pos_ - start);
  }
  void SkipBlanks() {
    while (!AtEnd() && IsSpace(text_[pos_]))
      ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }

  static bool Refuse(std::string* error, const char* reason) {
    if (error != nullptr) *error = reason;
    return false;
  }
  static std::optional<std::vector<ConditionTerm>> Stop(std::string* error, const char* reason) {
    Refuse(error, reason);
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<ConditionTerm>> ParseCondition(std::string_view text,
                                                         std::string* error) {
  if (text.size() > kMaxConditionBytes) {
    if (error != nullptr) *error = "the condition is too long";
    return std::nullopt;
  }
  // The temporary Parser may go at once, because the terms own copies of their literals.
  return Parser(text).Parse(error);
}

const char* DeviceColumnName(DeviceColumn column) {
  for (const ColumnSpelling& spelling : kColumns) {
    if (spelling.column == column) return spelling.name;
  }
  return "";
}
