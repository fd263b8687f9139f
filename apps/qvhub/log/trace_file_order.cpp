#include "apps/qvhub/log/trace_file_order.h"

std::optional<std::size_t> TraceFileIndex(std::string_view name) {
  for (std::size_t i = 0; i < kTraceFileNames.size(); ++i) {
    if (kTraceFileNames[i] == name) return i;
  }
  return std::nullopt;
}

std::string TraceFileNameList() {
  std::string list;
  for (const std::string_view name : kTraceFileNames) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}
