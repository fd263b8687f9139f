// The hub's five trace files (their names are the library's: qvelsocketctrl/trace_files.h), in
// the fixed order that breaks ties between files in the merged view. Pure functions: safe to call
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <qvelsocketctrl/trace_files.h>

inline constexpr const auto& kTraceFileNames = trace_files::kAll;

// The position of the name in kTraceFileNames; nullopt for any other name.
std::optional<std::size_t> TraceFileIndex(std::string_view name);

// "testrecevie.log, test.log, testClient.log, testClientreceive.log, testClientSend.log".
std::string TraceFileNameList();
