// Stations for the hub benchmarks: a child process that opens many TCP connections to a server
// address and, on the parent's word, sends records on them (as fast as they go, or at a fixed
// rate, stamped with their send time), registers every station and waits for the answers, or
// closes them all at once. Running them in a child keeps their CPU time out of the measuring
// process's.
// Used by one thread of the parent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <qvelsocketctrl/records.h>

namespace qv_bench {

class StationSwarm {
 public:
  struct Plan {
    std::string serverIp;    // port 5000
    std::string stationIp;   // the connections' local address (see stationIps)
    int stations = 1;        // connections
    int records = 0;         // records in all, sent round-robin over the connections
    bool registered = true;  // records carry a station identity (else they are dropped)
    int ratePerSecond = 0;   // records a second in all, evenly spaced; 0: as fast as they go
    bool stamped = false;    // each record carries its send time (SendStampOf)
    // More local addresses, when given: the connections are spread over them, so that the
    // ephemeral ports of one address (and those still in TIME_WAIT from an earlier run) suffice.
    std::vector<std::string> stationIps;
    // TLS: the stations speak it with this certificate, key and CA (PEM files) to `port`; empty
    // paths: the plain protocol to port 5000.
    std::string tlsCertificate = {};
    std::string tlsKey = {};
    std::string tlsCa = {};
    int port = 5000;
  };

  // Forks the child, which connects every station (raising its open-file limit as needed)
  // while the caller accepts them. False when the child could not be started.
  bool Start(const Plan& plan);
  // Waits until every station is connected (over TLS: its handshake made), calling pump while it
  // waits (the hub's loop, which answers the handshakes); false when the child failed.
  bool WaitConnected(const std::function<void()>& pump = nullptr);
  // False once the child has ended (its stations could not connect, say).
  bool Alive();
  // Sends plan.records records; returns once they are all written (the kernel holds what the
  // server has not read yet).
  bool SendAll();
  // Every station sends its registration (CMD_STATION_INIT with StationIdentity), then waits
  // for its answer; returns once all are answered. False when a station was closed or not
  // answered within a minute.
  bool RegisterAll();
  // Closes every connection at once (the child exits).
  void CloseAll();
  ~StationSwarm();

 private:
  bool Command(char command, char expected);

  pid_t child_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// The identity station s sends with (never null).
GUID StationIdentity(int station);
// The clock of the send stamps, in nanoseconds: CLOCK_MONOTONIC, the same in every process.
std::int64_t SteadyNanoseconds();
// The send time a stamped record carries, and the record's number among those sent.
std::int64_t SendStampOf(const tagQVELCTaskCmdInfo& record);
std::uint32_t RecordNumberOf(const tagQVELCTaskCmdInfo& record);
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
