// Stations for the hub benchmarks: a child process that opens many TCP connections to a server
// address and, on the parent's word, sends records on them or closes them all at once. Running
// them in a child keeps their CPU time out of the measuring process's.
// Used by one thread of the parent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qv_bench {

class StationSwarm {
 public:
  struct Plan {
    std::string serverIp;    // port 5000
    std::string stationIp;   // the connections' local address (see stationIps)
    int stations = 1;        // connections
    int records = 0;         // records in all, sent round-robin over the connections
    bool registered = true;  // records carry a station identity (else they are dropped)
    // More local addresses, when given: the connections are spread over them, so that the
    // ephemeral ports of one address (and those still in TIME_WAIT from an earlier run) suffice.
    std::vector<std::string> stationIps;
  };

  // Forks the child, which connects every station (raising its open-file limit as needed)
  // while the caller accepts them. False when the child could not be started.
  bool Start(const Plan& plan);
  // Waits until every station is connected; false when the child failed.
  bool WaitConnected();
  // False once the child has ended (its stations could not connect, say).
  bool Alive();
  // Sends plan.records records; returns once they are all written (the kernel holds what the
  // server has not read yet).
  bool SendAll();
  // Closes every connection at once (the child exits).
  void CloseAll();
  ~StationSwarm();

 private:
  bool Command(char command, char expected);

  pid_t child_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// Local addresses for `stations` connections of a run: a fresh set for every call (the run
// counts up), at most 2,000 connections an address. `prefix` is a logical address prefix such
// as "127.96.0" (mapped through qvtest::Ip).
std::vector<std::string> FreshStationIps(const std::string& prefix, int stations);

// Raises this process's soft open-file limit to the hard limit; returns the limit in force.
long RaiseOpenFileLimit();
// Process CPU time (user + system) in seconds.
double ProcessCpuSeconds();
// The resident memory of this process in KiB (VmRSS).
long ResidentKib();

}  // namespace qv_bench
