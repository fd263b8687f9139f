// TLS for the hub benchmarks: a CA, the server's certificate (naming its address) and the
// stations' certificate, made in the benchmark's home, and the settings that make the server
// listen for TLS alone on port 5001. The stations' plan then speaks TLS with those files.
// Used by one thread.
#pragma once

#include <string>

#include "bench/support/station_swarm.h"

namespace qv_bench {

inline constexpr int kTlsPort = 5001;

// Makes the files in folder and stores the server's TLS settings; false when it could not.
// On success the plan's TLS fields are set.
bool SecureTheBench(const std::string& folder, const std::string& serverIp,
                    StationSwarm::Plan* plan);

}  // namespace qv_bench
