// The display-text formatter, two ways. Built formats: the input picks literal runs and
// conversions (flags, width, precision, length, type) with their values, and the result must be
// what printf writes for them (texts padded and cut by code points, a value of the other kind
// written as text), the format check must report exactly those conversions, and with values
// missing the unfilled conversions must stand as written. Raw formats: the rest of the input as
// a format with a fixed set of values; whatever it holds, the output stays within its bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/uilib/format.h>
#include "fuzz/fuzz_check.h"

namespace {

constexpr int kMaxWidth = 1000;

struct Piece {
  std::string format;  // the piece as written in the format
  std::string filled;  // what it becomes with its value
  bool takes_value = false;
};

std::size_t CodePoints(const std::string& text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

bool IsAscii(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
  return true;
}

std::string Printf(const std::string& conversion, auto value) {
  const int length = std::snprintf(nullptr, 0, conversion.c_str(), value);
  FUZZ_CHECK(length >= 0);
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), conversion.c_str(), value);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A text under a conversion, by code points: the first `precision` of them, padded to `width`.
std::string PadText(std::string text, int width, int precision, bool left) {
  if (precision >= 0) {
    std::size_t seen = 0, i = 0;
    for (; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        if (seen == static_cast<std::size_t>(precision)) break;
        ++seen;
      }
    }
    text.resize(i);
  }
  const std::size_t points = CodePoints(text);
  const std::string fill(width > 0 && static_cast<std::size_t>(width) > points ? width - points : 0,
                         ' ');
  return left ? text + fill : fill + text;
}

std::string ValidText(FuzzedDataProvider& input) {
  std::string text = input.ConsumeRandomLengthString(12);
  if (!qv::IsValidUtf8(text) || text.find('\0') != std::string::npos) {
    for (char& c : text)
      c = static_cast<char>(0x20 + (static_cast<unsigned char>(c) % 0x5f));
  }
  return text;
}

Piece Literal(FuzzedDataProvider& input) {
  Piece piece;
  for (char c : input.ConsumeRandomLengthString(8)) {
    piece.format += c;
    if (c == '%') piece.format += '%';  // a percent sign is written doubled
    piece.filled += c;
  }
  return piece;
}

Piece ConversionWithValue(FuzzedDataProvider& input, std::vector<FormatArg>& args,
                          std::vector<FormatKind>& kinds) {
  static constexpr char kTypes[] = {'s', 'd', 'i', 'u', 'x', 'X'};
  static constexpr const char* kLengths[] = {"", "hh", "h", "l", "ll", "z", "j", "t"};
  const char type = input.PickValueInArray(kTypes);
  const bool signed_type = type == 'd' || type == 'i';
  // Flags whose meaning C defines for the type.
  const std::string allowed = type == 's'   ? "-"
                              : signed_type ? "-+ 0"
                              : type == 'u' ? "-+ 0"
                                            : "-+ 0#";
  std::string flags;
  const std::uint8_t flag_bits = input.ConsumeIntegral<std::uint8_t>();
  for (std::size_t i = 0; i < allowed.size(); ++i)
    if (flag_bits & (1u << i)) flags += allowed[i];
  const int width = input.ConsumeBool() ? input.ConsumeIntegralInRange(1, kMaxWidth) : -1;
  const int precision = input.ConsumeBool() ? input.ConsumeIntegralInRange(0, kMaxWidth) : -1;
  const std::string length = type == 's' ? "" : input.PickValueInArray(kLengths);

  std::string conversion = "%" + flags;
  if (width > 0) conversion += std::to_string(width);
  std::string precision_text;
  if (precision >= 0) {
    precision_text =
        (precision == 0 && input.ConsumeBool()) ? "." : "." + std::to_string(precision);
  }
  Piece piece;
  piece.takes_value = true;
  piece.format = conversion + precision_text + length + type;
  kinds.push_back(type == 's' ? FormatKind::kText : FormatKind::kInteger);
  const bool left = flags.find('-') != std::string::npos;
  const std::string printf_conversion =
      conversion + (precision >= 0 ? "." + std::to_string(precision) : "");

  // Mostly a value of the conversion's kind, sometimes the other kind.
  const bool text_value = (type == 's') != (input.ConsumeIntegral<std::uint8_t>() >= 240);
  if (text_value) {
    const std::string text = ValidText(input);
    args.emplace_back(text);
    if (type == 's' && IsAscii(text)) {
      piece.filled = Printf(printf_conversion + "s", text.c_str());
      FUZZ_CHECK(piece.filled == PadText(text, width, precision, left));
    } else {
      // A text under an integer conversion is written as text, without the precision.
      piece.filled = PadText(text, width, type == 's' ? precision : -1, left);
    }
    return piece;
  }

  const bool unsigned_value = input.ConsumeBool();
  if (unsigned_value) {
    std::uint64_t value = input.ConsumeIntegral<std::uint64_t>();
    // A signed conversion of a value beyond the signed range has no printf counterpart.
    if (signed_type) value &= std::numeric_limits<std::int64_t>::max();
    args.emplace_back(value);
    if (type == 's')
      piece.filled = PadText(std::to_string(value), width, precision, left);
    else if (signed_type)
      piece.filled = Printf(printf_conversion + "ll" + type, static_cast<long long>(value));
    else
      piece.filled =
          Printf(printf_conversion + "ll" + type, static_cast<unsigned long long>(value));
    return piece;
  }
  const std::int64_t value = input.ConsumeBool() ? input.ConsumeIntegral<std::int32_t>()
                                                 : input.ConsumeIntegral<std::int64_t>();
  args.emplace_back(value);
  if (type == 's') {
    piece.filled = PadText(std::to_string(value), width, precision, left);
  } else if (signed_type) {
    piece.filled = Printf(printf_conversion + "ll" + type, static_cast<long long>(value));
  } else if (value < 0 && value >= std::numeric_limits<std::int32_t>::min()) {
    // An int under %u or %x prints as its 32-bit unsigned value, as printf does.
    piece.filled = Printf(printf_conversion + type, static_cast<unsigned>(static_cast<int>(value)));
  } else {
    piece.filled = Printf(printf_conversion + "ll" + type, static_cast<unsigned long long>(value));
  }
  return piece;
}

void CheckBuiltFormat(FuzzedDataProvider& input) {
  std::vector<Piece> pieces;
  std::vector<FormatArg> args;
  std::vector<FormatKind> kinds;
  const int count = input.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    pieces.push_back(input.ConsumeBool() ? Literal(input)
                                         : ConversionWithValue(input, args, kinds));
  }
  std::string format;
  for (const Piece& piece : pieces)
    format += piece.format;

  const FormatConversions conversions = ParseFormatConversions(format);
  FUZZ_CHECK(conversions.valid);
  FUZZ_CHECK(conversions.kinds == kinds);
  FUZZ_CHECK(FormatTakes(format, kinds));

  // With every value, and with the last ones missing: those conversions stay as written.
  const auto expected_with = [&](std::size_t given) {
    std::string expected;
    std::size_t used = 0;
    for (const Piece& piece : pieces) {
      const bool filled = !piece.takes_value || used < given;
      if (piece.takes_value) ++used;
      expected += filled ? piece.filled : piece.format;
    }
    return expected;
  };
  for (std::size_t given : {args.size(), args.size() / 2, std::size_t{0}}) {
    const std::span<const FormatArg> some(args.data(), given);
    FUZZ_CHECK(FormatDisplayText(format, some) == expected_with(given));
  }
  // Values left over are ignored.
  std::vector<FormatArg> more = args;
  more.emplace_back("left over");
  more.emplace_back(99);
  FUZZ_CHECK(FormatDisplayText(format, more) == expected_with(args.size()));
}

void CheckRawFormat(const std::string& format) {
  const std::vector<FormatArg> args = {FormatArg("ab\xE4\xB8\xAD"),
                                       FormatArg(-5),
                                       FormatArg(7u),
                                       FormatArg(std::numeric_limits<std::int64_t>::min()),
                                       FormatArg(""),
                                       FormatArg(std::string(40, 'x'))};
  std::size_t value_bytes = 0;
  for (const FormatArg& arg : args)
    value_bytes += arg.AsText().size();
  const std::string out = FormatDisplayText(format, args);
  // Each conversion writes at most its width or precision (1000 each) beyond its value.
  const std::size_t conversions = [&] {
    std::size_t percents = 0;
    for (char c : format)
      percents += c == '%';
    return percents;
  }();
  FUZZ_CHECK(out.size() <= format.size() + value_bytes + conversions * (2 * kMaxWidth + 32));

  const FormatConversions parsed = ParseFormatConversions(format);
  FUZZ_CHECK(parsed.valid == parsed.error.empty());
  if (!parsed.valid) FUZZ_CHECK(parsed.kinds.empty());
  FUZZ_CHECK(FormatTakes(format, parsed.kinds) == parsed.valid);
  // Without values every conversion is written as it stands (and "%%" as one "%").
  FUZZ_CHECK(FormatDisplayText(format, std::span<const FormatArg>()).size() <= format.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  CheckBuiltFormat(input);
  CheckRawFormat(input.ConsumeRemainingBytesAsString());
  return 0;
}
