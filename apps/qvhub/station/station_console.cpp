// A station host's console: its views and actions.
#include "apps/qvhub/station/station_console.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include <qvelsocketctrl/uilib/listbox.h>
#include "apps/qvhub/common/event_time.h"
#include "apps/qvhub/station/station_host.h"

namespace {

using nlohmann::ordered_json;

constexpr int kDeviceList = 25102;

}  // namespace

void StationConsole::Tick(Console& console) {
  const HubStatistics statistics = host_.Hub().GetStatistics();
  const bool client = statistics.role == 0;
  const HubTraffic& traffic = client ? statistics.clientTraffic : statistics.serverTraffic;
  TrafficHistory::Sample sample;
  sample.atMs = NowMs();
  sample.recordsIn = traffic.recordsIn;
  sample.recordsOut = traffic.recordsOut;
  sample.links = client ? (statistics.mainLinkUp ? 1 : 0) + (statistics.backupLinkUp ? 1 : 0)
                        : statistics.stationsLinked;
  console.Sample(sample);
  // The hub counts failovers from its creation, so any rise is one seen within this second.
  if (statistics.failovers > failoversSeen_) {
    lastFailoverMs_ = sample.atMs;
    failoversSeen_ = statistics.failovers;
  }
}

ordered_json StationConsole::Status() {
  ordered_json status = host_.StationReport();
  status["keepAlive"] = {{"idleSeconds", keepAlive_.idleSeconds},
                         {"intervalSeconds", keepAlive_.intervalSeconds},
                         {"count", keepAlive_.count},
                         {"userTimeoutSeconds", keepAlive_.userTimeoutSeconds},
                         {"on", keepAlive_.idleSeconds != 0 || keepAlive_.userTimeoutSeconds != 0}};
  status["console"] = {{"served", served_},
                       {"tls", tls_},
                       {"actions", actions_},
                       {"viewsNeedToken", viewsNeedToken_}};
  const HubStatistics statistics = host_.Hub().GetStatistics();
  if (statistics.role == 1) {
    // What admission and the limits refused since the start, by reason (as the metrics count).
    ordered_json byReason = ordered_json::object();
    std::uint64_t total = 0;
    for (std::size_t reason = 0; reason < kHubRefusalReasons; ++reason) {
      const std::uint64_t count = statistics.refusals[reason];
      total += count;
      if (count != 0) {
        byReason[std::string(HubRefusalReasonName(static_cast<HubRefusalReason>(reason)))] = count;
      }
    }
    status["refusals"] = {{"total", total}, {"byReason", byReason}};
  }
  if (statistics.role == 0) {
    // A client's sends go over the main link while it is up, else over the backup link.
    const char* sending = statistics.mainLinkUp     ? "main"
                          : statistics.backupLinkUp ? "backup"
                                                    : nullptr;
    status["failover"] = {
        {"sending", sending != nullptr ? ordered_json(sending) : ordered_json(nullptr)},
        {"failovers", statistics.failovers},
        {"lastFailoverAt",
         lastFailoverMs_ != 0 ? ordered_json(Rfc3339Ms(lastFailoverMs_)) : ordered_json(nullptr)}};
  }
  return status;
}

ordered_json StationConsole::Links() {
  return LinksToJson(host_.Hub().GetLinkMonitor());
}

std::string StationConsole::Metrics() {
  return host_.RenderMetrics();
}

int StationConsole::DeviceRowOf(int sock) {
  ns_QVCommCtrl::CQVListBox devices;
  if (!devices.Attach(&host_.Hub().ServerInfoDlg(), kDeviceList)) return -1;
  const std::string wanted = fmt::format("(Socket:{})", sock);
  const int count = devices.GetCount();
  for (int row = 0; row < count; ++row) {
    const std::string line = devices.GetText(row);
    if (line.size() >= wanted.size() &&
        line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
      return row;
    }
  }
  return -1;
}

bool StationConsole::MayAct() {
  return !host_.PacedCallRunning();
}

ConsoleAnswer StationConsole::Act(const ConsoleAction& action) {
  std::string command;
  if (action.name == "probe") {
    command = "probe";
  } else if (action.name == "release") {
    command = fmt::format("release {}", action.type);
  } else if (action.name == "break") {
    // The dialog's row of the link now: a list that changed since the page looked still
    // breaks the link the operator chose, or none.
    const int row = action.sock ? DeviceRowOf(*action.sock) : -1;
    if (row < 0) {
      return {404,
              {{"error",
                fmt::format("no link of this station has socket {}", action.sock.value_or(-1))}}};
    }
    command = fmt::format("break {}", row);
  } else {
    return {404, {{"error", "no such action: " + action.name}}};
  }
  host_.Output().ConsoleAction(action.name, command, action.from);
  ordered_json answers = ordered_json::array();
  for (const std::string& line : host_.ExecuteCollecting(command)) {
    answers.push_back(ordered_json::parse(line, nullptr, false));
  }
  if (host_.PacedCallRunning()) {
    // The command goes on as a paced call (a probe of a server): answered once it has returned,
    // with its result.
    pacedCommand_ = command;
    pacedAnswers_ = std::move(answers);
    ConsoleAnswer later;
    later.later = true;
    return later;
  }
  return {200, {{"command", command}, {"answers", std::move(answers)}}};
}

ConsoleAnswer StationConsole::FinishPacedAction(const std::vector<std::string>& answers) {
  ordered_json all = std::move(pacedAnswers_);
  if (!all.is_array()) all = ordered_json::array();
  for (const std::string& line : answers)
    all.push_back(ordered_json::parse(line, nullptr, false));
  pacedAnswers_ = nullptr;
  return {200, {{"command", std::exchange(pacedCommand_, {})}, {"answers", std::move(all)}}};
}
