// The demo's console.
#include "apps/qvhub/demo/demo_console.h"

#include <fmt/format.h>

#include <chrono>

#include "apps/qvhub/common/event_time.h"
#include "apps/qvhub/station/station_report.h"

// The main server as the console sees it; called on the server hub's thread only.
class DemoConsole::Station : public ConsoleStation {
 public:
  Station(StationThread& server, std::string listeningIp) : server_(server) {
    facts_.listeningAddress = std::move(listeningIp);
    facts_.startedMs = NowMs();
  }

  nlohmann::ordered_json Status() override {
    nlohmann::ordered_json status = StationReportOf(server_.Hub(), facts_);
    status["console"] = {{"served", served_}, {"actions", false}, {"viewsNeedToken", false}};
    return status;
  }
  nlohmann::ordered_json Links() override { return LinksToJson(server_.Hub().GetLinkMonitor()); }
  std::string Metrics() override { return StationMetricsOf(server_.Hub(), facts_); }
  ConsoleAnswer Act(const ConsoleAction&) override {
    return {403, {{"error", "the demo's console is for watching; it takes no actions"}}};
  }
  void Sample(Console& console) {
    const HubStatistics statistics = server_.Hub().GetStatistics();
    console.Sample({NowMs(), statistics.serverTraffic.recordsIn,
                    statistics.serverTraffic.recordsOut, statistics.stationsLinked});
  }
  void SetServed(std::string served) { served_ = std::move(served); }

 private:
  StationThread& server_;
  StationFacts facts_;
  std::string served_;
};

bool DemoConsole::Start(const std::string& address, int port, StationThread& server,
                        const std::string& listeningIp, std::string* message) {
  ConsoleOptions options;
  options.address = address;
  options.port = port;
  console_ = std::make_shared<Console>(options);
  station_ = std::make_shared<Station>(server, listeningIp);
  station_->SetServed(fmt::format("{}:{}", address, port));
  // The hub's own thread answers: the work is posted to it, and holds what it uses.
  std::weak_ptr<Console> console = console_;
  std::shared_ptr<Station> station = station_;
  console_->SetStationWake([&server, console, station] {
    server.Post([console, station] {
      if (const std::shared_ptr<Console> alive = console.lock()) alive->Serve(*station);
    });
  });
  Console* consoleForEvents = console_.get();
  events_.SetWatchSink(
      [consoleForEvents](const std::string& line) { consoleForEvents->AddEvent(line); });
  if (!console_->Start(message)) {
    events_.SetWatchSink(nullptr);
    console_.reset();
    return false;
  }
  ticker_ = std::thread([this, &server, console, station] {
    while (!stopping_) {
      server.Post([console, station] {
        if (const std::shared_ptr<Console> alive = console.lock()) station->Sample(*alive);
      });
      for (int i = 0; i < 10 && !stopping_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  return true;
}

std::string DemoConsole::Url() const {
  if (!console_) return {};
  return fmt::format("http://{}:{}/", console_->options().address, console_->port());
}

void DemoConsole::Stop() {
  stopping_ = true;
  if (ticker_.joinable()) ticker_.join();
  if (console_) console_->Stop();
  events_.SetWatchSink(nullptr);
}
