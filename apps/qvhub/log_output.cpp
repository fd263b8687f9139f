#include "log_output.h"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "apps/qvhub/tracelog/trace_files.h"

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
    text.append(line.text).push_back('\n');
    return Put(text);
  }
  nlohmann::ordered_json object;
  object["file"] = file;
  object["ts"] = line.stamp ? nlohmann::ordered_json(times_.Render(*line.stamp)) : nullptr;
  object["line"] = TextAfterStamp(line.text);
  // The text is UTF-8 already (the decoding made sure); a stray byte must still not end us.
  return Put(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

bool LogOutput::Flush() {
  if (std::fflush(stdout) == 0) return true;
  reader_gone_ = errno == EPIPE;
  return false;
}
