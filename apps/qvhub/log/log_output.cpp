#include "apps/qvhub/log/log_output.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "apps/qvhub/log/trace_file_order.h"

namespace {

// The line for a terminal: a control character other than tab (C0, DEL, C1) becomes U+FFFD, so
// that a trace file cannot move the cursor or change the terminal's settings. The text is valid
// UTF-8, where a C1 control is 0xC2 followed by 0x80..0x9F.
void AppendShowable(std::string_view text, std::string* out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F || c1) {
      out->append("\xEF\xBF\xBD");
      if (c1) ++i;
    } else {
      out->push_back(text[i]);
    }
  }
}

// The JSON text with DEL and the C1 controls escaped too (the library escapes C0 only): a JSON
// line read on a terminal is as harmless as a plain one.
std::string EscapeControls(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (byte == 0x7F) {
      out.append("\\u007f");
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out.append(fmt::format("\\u{:04x}", next));
      ++i;
    } else {
      out.push_back(json[i]);
    }
  }
  return out;
}

}  // namespace

LogOutput::LogOutput(bool json, bool with_file_names)
    : json_(json), with_file_names_(with_file_names) {}

bool LogOutput::Put(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
  reader_gone_ = errno == EPIPE;
  return false;
}

bool LogOutput::Write(const TraceLine& line) {
  const std::string_view file = kTraceFileNames.at(line.file);
  if (!json_) {
    std::string text;
    if (with_file_names_) text.append(file).append(": ");
    AppendShowable(line.text, &text);
    text.push_back('\n');
    return Put(text);
  }
  nlohmann::ordered_json object;
  object["file"] = file;
  object["ts"] = line.stamp ? nlohmann::ordered_json(times_.Render(*line.stamp)) : nullptr;
  object["line"] = TextAfterStamp(line.text);
  // The text is UTF-8 already (the decoding made sure); a stray byte must still not end us.
  return Put(EscapeControls(
                 object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
             "\n");
}

bool LogOutput::Flush() {
  if (std::fflush(stdout) == 0) return true;
  reader_gone_ = errno == EPIPE;
  return false;
}
