// A server host and one steady client station registered with it, on the addresses qvtest::Ip
// gives for 127.70.<net>.1 and .2:
// the fault tests harm the server with other stations and check, with ServeCheck, that the steady
// station is served both ways all along. Belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/faults/fault_rig.h"

namespace faulttest {

class ServedNetwork {
 public:
  explicit ServedNetwork(int net);
  // Starts both hosts and waits until the station is registered; false (with a gtest failure)
  // when that does not happen.
  bool Start();
  // One command from the server to the station and one from the station to the server, each
  // seen by the other's owner window. The tag tells the commands of one check from the others.
  void ServeCheck(std::uint32_t tag);
  // Only the server's command to the station (no worker pass on the server).
  void CommandCheck(std::uint32_t tag);
  // The server's link table holds the steady station alone.
  void ExpectOnlySteadyLink();

  std::string Ip(int host) const;  // qvtest::Ip("127.70.<net>.host")
  Host& server() { return server_; }
  Host& station() { return station_; }
  const HostHome& serverHome() const { return serverHome_; }
  const GUID steady;

 private:
  const std::string prefix_;  // "127.70.<net>."
  HostHome serverHome_;
  HostHome stationHome_;
  Host server_;
  Host station_;
};

}  // namespace faulttest
