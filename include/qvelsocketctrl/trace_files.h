// The hub's five trace files, by the names the system gives them (sic), in the fixed order that
// breaks ties between files in a merged view. This header is the one place they are written.
#pragma once

#include <array>
#include <string_view>

namespace trace_files {

inline constexpr std::string_view kServerReceive = "testrecevie.log";  // records from stations
inline constexpr std::string_view kServerSend = "test.log";            // task sends, broadcasts
inline constexpr std::string_view kClient = "testClient.log";          // commands to the owner
inline constexpr std::string_view kClientReceive = "testClientreceive.log";  // main link records
inline constexpr std::string_view kClientSend = "testClientSend.log";        // sends to servers

inline constexpr std::array<std::string_view, 5> kAll = {kServerReceive, kServerSend, kClient,
                                                         kClientReceive, kClientSend};

}  // namespace trace_files
