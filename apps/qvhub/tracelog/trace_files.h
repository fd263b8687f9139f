// The hub's five trace files: their names, in the fixed order that breaks ties between files in
// the merged view. Pure functions: safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::array<std::string_view, 5> kTraceFileNames = {
    "testrecevie.log", "test.log", "testClient.log", "testClientreceive.log", "testClientSend.log"};

// The position of the name in kTraceFileNames; nullopt for any other name.
std::optional<std::size_t> TraceFileIndex(std::string_view name);

// "testrecevie.log, test.log, testClient.log, testClientreceive.log, testClientSend.log".
std::string TraceFileNameList();
