// The commands that watch a station, on standard input and on its control socket: status (what
// the station is and does), links (every link with its counters), metrics (the Prometheus text)
// and watch (every event from now on, for a control client).
#include <optional>

#include "apps/qvhub/station/station_host.h"

namespace {

bool NoArguments(StationHost& host, const std::string& command, const std::string& args) {
  if (args.empty()) return true;
  host.Output().Error(command + " takes no arguments");
  return false;
}

}  // namespace

void AddMonitorCommands(StationHost& host) {
  host.AddCommand("status", [&host](const std::string& args) {
    if (!NoArguments(host, "status", args)) return;
    host.Output().Station(host.StationReport());
    host.Output().Result("status", std::nullopt);
  });
  host.AddCommand("links", [&host](const std::string& args) {
    if (!NoArguments(host, "links", args)) return;
    host.Output().Links(host.Hub().GetLinkMonitor());
    host.Output().Result("links", std::nullopt);
  });
  host.AddCommand("metrics", [&host](const std::string& args) {
    if (!NoArguments(host, "metrics", args)) return;
    host.Output().Metrics(host.RenderMetrics());
    host.Output().Result("metrics", std::nullopt);
  });
  host.AddCommand("watch", [&host](const std::string& args) {
    if (!NoArguments(host, "watch", args)) return;
    // On standard input there is nothing to start: standard output carries every event already.
    host.WatchFromAsker();
    host.Output().Result("watch", std::nullopt);
  });
}
