#include "apps/qvhub/demo/demo_output.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include <qvelsocketctrl/platform/guid.h>

namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& object) {
  // Texts from the network are UTF-8 from our own conversions; anything else is replaced, never
  // a reason to stop.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Seconds with one decimal, for the table and the time stamps.
double Rounded(double seconds) {
  return static_cast<double>(static_cast<long long>(seconds * 10 + 0.5)) / 10;
}

}  // namespace

double DemoOutput::SecondsAt(DemoClock::time_point when) const {
  return std::chrono::duration<double>(when - start_).count();
}

void DemoOutput::Line(const std::string& line) {
  if (!ok_) return;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    ok_ = false;
  }
}

void DemoOutput::Network(const DemoPlan& plan) {
  if (json_) {
    Json stations = Json::array();
    auto describe = [](const DemoStationPlan& station) {
      Json object{{"name", station.name},
                  {"duty", station.duty},
                  {"guid", qv::GuidToText(station.identity)},
                  {"address", station.address}};
      if (station.set > 0) object["set"] = station.set;
      return object;
    };
    for (const DemoStationPlan& station : plan.stations)
      stations.push_back(describe(station));
    Json bare = describe(plan.bare);
    Line(Dump(Json{{"event", "network"},
                   {"home", plan.home},
                   {"database", plan.database},
                   {"main", plan.mainIp},
                   {"backup", plan.backupIp},
                   {"stations", stations},
                   {"bare", bare}}));
    return;
  }
  Line("qvhub demo: a whole broadcast-control network on loopback, narrated as it runs.");
  Line("Home " + plan.home +
       ": a fresh registry store, SQLite device database and trace logs, removed at the end.");
  Line(fmt::format("Two server hubs: the main server on {} and the backup server on {}, port 5000.",
                   plan.mainIp, plan.backupIp));
  Line("Client hubs, each with its own parameter set, and a bare station:");
  for (const DemoStationPlan& station : plan.stations) {
    Line(fmt::format("  {:<12} {} on {}, client set {}", station.name, station.duty,
                     station.address, station.set));
  }
  Line(fmt::format("  {:<12} {} on {}", plan.bare.name, plan.bare.duty, plan.bare.address));
}

void DemoOutput::Info(const std::string& text) {
  if (json_) {
    Line(Dump(Json{{"event", "info"}, {"text", text}}));
  } else {
    Line(text);
  }
}

void DemoOutput::Begin(const std::string& step, int number, int count, const std::string& title) {
  if (json_) {
    Line(Dump(Json{
        {"event", "begin"}, {"step", step}, {"number", number}, {"of", count}, {"title", title}}));
  } else {
    Line("");
    Line(fmt::format("Step {} of {}: {}", number, count, title));
  }
}

void DemoOutput::Check(const std::string& step, const std::string& check,
                       const std::string& station, bool ok, const std::string& text,
                       DemoClock::time_point when) {
  const double seconds = SecondsAt(when);
  if (json_) {
    Json object{{"event", "step"}, {"step", step}, {"check", check}};
    if (!station.empty()) object["station"] = station;
    object["ok"] = ok;
    object["text"] = text;
    object["seconds"] = Rounded(seconds);
    Line(Dump(object));
  } else {
    Line(fmt::format("  {:>5.1f}s {} {}", seconds, ok ? " " : "!", text));
  }
}

void DemoOutput::Note(const std::string& step, const std::string& text) {
  if (json_) {
    Line(Dump(Json{{"event", "note"}, {"step", step}, {"text", text}}));
  } else {
    Line("         (" + text + ")");
  }
}

void DemoOutput::Summary(const std::vector<DemoStepResult>& results,
                         const std::vector<std::string>& cleanupProblems, bool interrupted,
                         DemoClock::time_point end) {
  int seen = 0;
  for (const DemoStepResult& result : results)
    seen += result.seen ? 1 : 0;
  const bool allSeen =
      seen == static_cast<int>(results.size()) && cleanupProblems.empty() && !interrupted;
  const double total = SecondsAt(end);
  if (json_) {
    Json steps = Json::array();
    for (const DemoStepResult& result : results) {
      steps.push_back(Json{{"step", result.step},
                           {"title", result.title},
                           {"seen", result.seen},
                           {"ran", result.ran},
                           {"seconds", Rounded(result.seconds)}});
    }
    Line(Dump(Json{{"event", "summary"},
                   {"ok", allSeen},
                   {"seen", seen},
                   {"steps", steps},
                   {"cleanup", cleanupProblems},
                   {"interrupted", interrupted},
                   {"seconds", Rounded(total)}}));
    return;
  }
  Line("");
  Line("Summary");
  std::size_t width = 4;
  for (const DemoStepResult& result : results)
    width = std::max(width, result.step.size());
  Line(fmt::format("  {:<{}}  {:<8} {:>6}  {}", "step", width, "result", "time", "what it shows"));
  for (const DemoStepResult& result : results) {
    const char* verdict = result.seen ? "seen" : result.ran ? "MISSING" : "not run";
    Line(fmt::format("  {:<{}}  {:<8} {:>5.1f}s  {}", result.step, width, verdict,
                     Rounded(result.seconds), result.title));
  }
  for (const std::string& problem : cleanupProblems)
    Line("  cleanup: " + problem);
  if (interrupted) {
    Line(fmt::format("{} of {} steps seen, in {:.1f} s: the demo was interrupted.", seen,
                     results.size(), Rounded(total)));
  } else if (allSeen) {
    Line(fmt::format("Every step was seen, in {:.1f} s.", Rounded(total)));
  } else if (seen == static_cast<int>(results.size())) {
    Line(fmt::format("Every step was seen, in {:.1f} s, but the cleanup went wrong.",
                     Rounded(total)));
  } else {
    Line(fmt::format("{} of {} steps seen, in {:.1f} s: the demo failed.", seen, results.size(),
                     Rounded(total)));
  }
}
