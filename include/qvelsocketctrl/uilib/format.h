// Display texts used as printf-style formats, checked and filled without ever reading a value
// that was not given: %s takes a text, %d %i %u %x %X an integer, %% is a percent sign.
// Pure functions: safe to call from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// One value for a format: a UTF-8 text or an integer.
class QVEL_EXPORT FormatArg {
 public:
  FormatArg(std::string text) : value_(std::move(text)) {}
  FormatArg(std::string_view text) : value_(std::string(text)) {}
  FormatArg(const char* text) : value_(std::string(text ? text : "(null)")) {}
  template <std::integral T>
  requires(!std::same_as<std::remove_cv_t<T>, bool> && !std::same_as<std::remove_cv_t<T>, char>)
      FormatArg(T value) {
    if constexpr (std::is_signed_v<T>)
      value_ = static_cast<std::int64_t>(value);
    else
      value_ = static_cast<std::uint64_t>(value);
  }

  bool IsText() const { return std::holds_alternative<std::string>(value_); }
  // The value as it would print under %s (an integer as its decimal text).
  std::string AsText() const;
  const std::variant<std::string, std::int64_t, std::uint64_t>& Value() const { return value_; }

 private:
  std::variant<std::string, std::int64_t, std::uint64_t> value_;
};

// What a conversion takes.
enum class FormatKind { kText, kInteger };

// The conversions of a format in order, or why it is not a format this library fills.
struct QVEL_EXPORT FormatConversions {
  bool valid = true;
  std::vector<FormatKind> kinds;  // one per conversion, %% not counted
  std::string error;              // why it is not valid; empty when it is
};

// Reads the conversions of format. Accepted: %[-+ 0#][width][.precision][hh|h|l|ll|z|j|t]
// followed by s (no length), d, i, u, x or X, and %%; width and precision at most 1000.
QVEL_EXPORT FormatConversions ParseFormatConversions(std::string_view format);

// True when format is valid and takes exactly kinds, in that order.
QVEL_EXPORT bool FormatTakes(std::string_view format, std::span<const FormatKind> kinds);

// Fills format with args. Never reads past args: a conversion without a value is written as it
// stands (for example "%d"), a value of the other kind is written as text, values left over are
// ignored, and a malformed conversion is copied literally without taking a value.
QVEL_EXPORT std::string FormatDisplayText(std::string_view format, std::span<const FormatArg> args);
QVEL_EXPORT std::string FormatDisplayText(std::string_view format,
                                          std::initializer_list<FormatArg> args);
