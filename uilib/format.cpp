#include <qvelsocketctrl/uilib/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

// Limits width and precision alike, which bounds the padding one conversion can add and stops the
// digit loop long before an int overflows.
constexpr int kMaxWidth = 1000;

// One conversion as written in a format.
struct Conversion {
  bool left = false;       // '-'
  bool zero = false;       // '0'
  bool plus = false;       // '+'
  bool space = false;      // ' '
  bool alternate = false;  // '#'
  // For width and precision -1 means not given. A precision of 0 is different: it cuts a text to
  // nothing and prints the number 0 without digits.
  int width = -1;
  int precision = -1;
  char type = 0;  // s d i u x X
};

// Reads a conversion that starts after the '%' at format[pos]. On success returns the index
// just after it; on failure returns 0 and sets error.
std::size_t ReadConversion(std::string_view format, std::size_t pos, Conversion& out,
                           std::string& error) {
  // Reading past the end yields a NUL, which no loop below accepts, so none of them needs its own
  // bounds check.
  const auto at = [&](std::size_t i) { return i < format.size() ? format[i] : '\0'; };
  // Flags may come in any order and repeat. A leading 0 is taken here as a flag, which is why a
  // width starts with 1 to 9.
  for (;; ++pos) {
    const char c = at(pos);
    if (c == '-')
      out.left = true;
    else if (c == '0')
      out.zero = true;
    else if (c == '+')
      out.plus = true;
    else if (c == ' ')
      out.space = true;
    else if (c == '#')
      out.alternate = true;
    else
      break;
  }
  const auto read_number = [&](int& value) {
    value = 0;
    while (at(pos) >= '0' && at(pos) <= '9') {
      value = value * 10 + (at(pos) - '0');
      if (value > kMaxWidth) return false;
      ++pos;
    }
    return true;
  };
  if (at(pos) >= '1' && at(pos) <= '9' && !read_number(out.width)) {
    error = "width above 1000";
    return 0;
  }
  if (at(pos) == '.') {
    ++pos;
    // A point with no digits after it means precision 0, because read_number starts by storing 0.
    if (!read_number(out.precision)) {
      error = "precision above 1000";
      return 0;
    }
  }
  bool has_length = false;
  // Accepts h, hh, l, ll, z, j and t, then forgets them: the value's size comes from the argument,
  // not from the format.
  if (at(pos) == 'h' || at(pos) == 'l') {
    const char first = at(pos);
    ++pos;
    if (at(pos) == first) ++pos;
    has_length = true;
  } else if (at(pos) == 'z' || at(pos) == 'j' || at(pos) == 't') {
    ++pos;
    has_length = true;
  }
  const char type = at(pos);
  switch (type) {
    case 's':
      if (has_length) {
        error = "a length modifier on %s";
        return 0;
      }
      break;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      break;
    case '\0':
      error = "a '%' at the end";
      return 0;
    default:
      error = std::string("unsupported conversion '%") + type + "'";
      return 0;
  }
  out.type = type;
  // Callers pass a position after a '%', so this is never 0 and cannot be mistaken for failure.
  return pos + 1;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// The first max_code_points code points of text.
std::string_view CutToCodePoints(std::string_view text, std::size_t max_code_points) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls just before the start of a code point, so no sequence is split: "aéb" cut to
      // 2 keeps three bytes.
      if (seen == max_code_points) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// The width of body is passed separately because for text it is counted in code points, not bytes.
// A width of -1 adds no fill.
void AppendPadded(std::string& out, std::string_view body, std::size_t body_width, int width,
                  bool left) {
  const std::size_t fill =
      width > 0 && static_cast<std::size_t>(width) > body_width ? width - body_width : 0;
  if (!left) out.append(fill, ' ');
  out.append(body);
  if (left) out.append(fill, ' ');
}

void AppendText(std::string& out, const Conversion& c, std::string_view text) {
  if (c.precision >= 0) text = CutToCodePoints(text, static_cast<std::size_t>(c.precision));
  AppendPadded(out, text, CodePointCount(text), c.width, c.left);
}

void AppendInteger(std::string& out, const Conversion& c, const FormatArg& arg) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  const bool is_signed_conversion = c.type == 'd' || c.type == 'i';
  if (const auto* s = std::get_if<std::int64_t>(&arg.Value())) {
    if (is_signed_conversion) {
      negative = *s < 0;
      // Subtracting from 0 in unsigned arithmetic also works for the lowest int64, whose negation
      // would overflow as a signed value.
      magnitude = negative ? 0 - static_cast<std::uint64_t>(*s) : static_cast<std::uint64_t>(*s);
    } else if (*s < 0 && *s >= std::numeric_limits<std::int32_t>::min()) {
      // An int under %u or %x prints as the 32-bit unsigned value, as printf does.
      magnitude = static_cast<std::uint32_t>(static_cast<std::int32_t>(*s));
    } else {
      // Negative values below the int32 range keep all 64 bits: -1 under %x gives ffffffff, but
      // -2147483649 gives ffffffff7fffffff.
      magnitude = static_cast<std::uint64_t>(*s);
    }
  } else {
    magnitude = std::get<std::uint64_t>(arg.Value());
  }

  // A 64-bit value needs at most 20 decimal digits, so to_chars cannot run out of room and ec is
  // left unchecked.
  char buffer[32];
  const int base = (c.type == 'x' || c.type == 'X') ? 16 : 10;
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, base);
  std::string digits(buffer, end);
  if (c.type == 'X')
    for (char& d : digits)
      if (d >= 'a' && d <= 'f') d = static_cast<char>(d - 'a' + 'A');
  if (c.precision == 0 && magnitude == 0) digits.clear();
  // Precision is a minimum number of digits and leaves out the sign: %.5d of -42 gives -00042.
  if (c.precision > 0 && digits.size() < static_cast<std::size_t>(c.precision))
    digits.insert(0, c.precision - digits.size(), '0');

  std::string prefix;
  if (is_signed_conversion) {
    if (negative)
      prefix = "-";
    else if (c.plus)
      prefix = "+";
    else if (c.space)
      prefix = " ";
  } else if (c.alternate && base == 16 && magnitude != 0) {
    prefix = c.type == 'X' ? "0X" : "0x";
  }

  const std::size_t length = prefix.size() + digits.size();
  // These zeros go between prefix and digits, so %06d of -42 gives -00042 and %#06x of 255 gives
  // 0x00ff. A '-' flag or a precision turns them off, and AppendPadded fills with spaces instead.
  if (c.zero && !c.left && c.precision < 0 && c.width > 0 &&
      static_cast<std::size_t>(c.width) > length)
    digits.insert(0, c.width - length, '0');
  AppendPadded(out, prefix + digits, prefix.size() + digits.size(), c.width, c.left);
}

}  // namespace

std::string FormatArg::AsText() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return *text;
  if (const auto* s = std::get_if<std::int64_t>(&value_)) return std::to_string(*s);
  return std::to_string(std::get<std::uint64_t>(value_));
}

FormatConversions ParseFormatConversions(std::string_view format) {
  FormatConversions result;
  for (std::size_t pos = 0; pos < format.size();) {
    if (format[pos] != '%') {
      ++pos;
      continue;
    }
    // Must be tested before ReadConversion, which would reject the second '%' as an unsupported
    // conversion.
    if (pos + 1 < format.size() && format[pos + 1] == '%') {
      pos += 2;
      continue;
    }
    Conversion conversion;
    std::string error;
    const std::size_t next = ReadConversion(format, pos + 1, conversion, error);
    if (next == 0) {
      result.valid = false;
      result.error = error + " at offset " + std::to_string(pos);
      result.kinds.clear();
      return result;
    }
    result.kinds.push_back(conversion.type == 's' ? FormatKind::kText : FormatKind::kInteger);
    pos = next;
  }
  return result;
}

// Number and order of kinds must both match: "%s: %d" takes a text and then an integer, nothing
// shorter or longer.
bool FormatTakes(std::string_view format, std::span<const FormatKind> kinds) {
  const FormatConversions conversions = ParseFormatConversions(format);
  return conversions.valid &&
         std::equal(conversions.kinds.begin(), conversions.kinds.end(), kinds.begin(), kinds.end());
}

std::string FormatDisplayText(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next_arg = 0;
  for (std::size_t pos = 0; pos < format.size();) {
    const std::size_t percent = format.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, percent - pos));
    if (percent + 1 < format.size() && format[percent + 1] == '%') {
      out.push_back('%');
      pos = percent + 2;
      continue;
    }
    Conversion conversion;
    std::string error;
    const std::size_t end = ReadConversion(format, percent + 1, conversion, error);
    if (end == 0) {
      out.push_back('%');  // malformed: copied as it stands, no value taken
      pos = percent + 1;
      continue;
    }
    if (next_arg >= args.size()) {
      // With the values used up, the conversion stays as written: "%d/%d" with only 7 gives
      // "7/%d". Surplus values are ignored.
      out.append(format.substr(percent, end - percent));
    } else {
      const FormatArg& arg = args[next_arg++];
      if (conversion.type == 's') {
        AppendText(out, conversion, arg.AsText());
      } else if (arg.IsText()) {
        // A text under an integer conversion: written as text, the precision not applying.
        conversion.precision = -1;
        AppendText(out, conversion, arg.AsText());
      } else {
        AppendInteger(out, conversion, arg);
      }
    }
    pos = end;
  }
  return out;
}

std::string FormatDisplayText(std::string_view format, std::initializer_list<FormatArg> args) {
  return FormatDisplayText(format, std::span<const FormatArg>(args.begin(), args.size()));
}
