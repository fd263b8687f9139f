// DemoConsole: qvhub demo --http: the console of the demo's main server, served while the demo
// runs and after its steps until Ctrl-C. Its views are the main server hub's, asked on that
// hub's own thread; its events are what the hub tells its owner and its dialog, as a station
// host prints them. It takes no actions (no token is set: the demo is for watching).
// Start and Stop on the narrator's thread, Stop before the network is taken down.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "apps/qvhub/console/console.h"
#include "apps/qvhub/demo/demo_network.h"
#include "apps/qvhub/station/host_output.h"

class DemoConsole {
 public:
  DemoConsole() = default;
  ~DemoConsole() { Stop(); }
  DemoConsole(const DemoConsole&) = delete;
  DemoConsole& operator=(const DemoConsole&) = delete;

  // The events for the main server's thread to tell, before the hubs are made.
  HostOutput* Events() { return &events_; }
  // Serves at address:port from now on. False with *message.
  bool Start(const std::string& address, int port, StationThread& server,
             const std::string& listeningIp, std::string* message);
  void Stop();
  std::string Url() const;

 private:
  class Station;

  HostOutput events_{HostOutput::SinkOnly{}};
  std::shared_ptr<Console> console_;
  std::shared_ptr<Station> station_;
  std::thread ticker_;
  std::atomic<bool> stopping_{false};
};
