// register: stations register with a server hub in this process, which looks each up in its
// SQLite device database, answers it and marks it enabled. The figure is the time from the first
// registration sent until every station has its answer: 1,000 stations with the fast pacing
// profile (goal: <= 5 s), and for scale 20 stations with the described pacing (about 0.9 s a
// station). The stations run in a child process; their devices are in the database beforehand.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/settings.h>
#include "bench/support/bench_home.h"
#include "bench/support/bench_tls.h"
#include "bench/support/ratio_report.h"
#include "bench/support/station_swarm.h"
#include "tests/support/test_net.h"

namespace {

using Clock = std::chrono::steady_clock;

class Owner : public CWnd {};

struct Shape {
  const char* profile;
  int stations;
  bool tls = false;  // the stations link over TLS: the time counts their handshakes too
};

// One run: seconds until every station was answered; negative when the run failed.
double RunRegistrations(const Shape& shape) {
  qv_bench::BenchHome home("register");
  const std::string serverIp = qvtest::Ip("127.98.0.1");
  if (!home.ok() || settings::WriteServerSettings({serverIp}) != ERROR_SUCCESS ||
      settings::WritePacingSettings(*settings::PacingProfileNamed(shape.profile)) !=
          ERROR_SUCCESS) {
    return -1;
  }
  {
    // The stations' devices, in the database the hub opens (the home's default SQLite file).
    CQVELCDBControl db;
    if (db.OpenQVELManageDB(DBsSetNode{}) == 0) return -1;
    for (int s = 0; s < shape.stations; ++s) {
      if (!db.AddDevice(qv_bench::StationIdentity(s), fmt::format("Station {:04}", s)).ok()) {
        return -1;
      }
    }
    db.CloseQVELManageDB();
  }
  qv_bench::StationSwarm::Plan plan{
      serverIp, "", shape.stations, 0,
      true,     0,  false,          qv_bench::FreshStationIps("127.98.2", shape.stations)};
  if (shape.tls && !qv_bench::SecureTheBench(home.path() + "/tls", serverIp, &plan)) return -1;
  Owner owner;
  owner.CreateEx();
  auto hub = std::make_unique<CQVELSocketCtrlWnd>();
  if (!hub->Create(&owner) || hub->InitLocalSocket(1, 0) != LINKSTATUS_ALL) return -1;
  qv::PumpMessages(150);  // the workers' first wait after the role start is over
  // Over TLS the time runs from the first connection: linked (the handshakes made) and answered.
  auto start = Clock::now();
  qv_bench::StationSwarm swarm;
  if (!swarm.Start(plan)) return -1;
  while (hub->LinkInfoSnapshot().size() < static_cast<std::size_t>(shape.stations)) {
    qv::PumpMessages(5);
    if (!swarm.Alive()) return -1;
  }
  if (!swarm.WaitConnected([] { qv::PumpMessages(5); })) return -1;
  if (!shape.tls) {
    qv::PumpMessages(150);
    start = Clock::now();
  }

  std::atomic<bool> done{false};
  bool answered = false;
  std::thread stations([&] {
    answered = swarm.RegisterAll();
    done = true;
  });
  while (!done)
    qv::PumpMessages(1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stations.join();
  swarm.CloseAll();
  hub.reset();
  return answered ? seconds : -1;
}

void Measure(benchmark::State& state, Shape shape) {
  qv_bench::RaiseOpenFileLimit();
  static double bestSeconds[3] = {1e300, 1e300, 1e300};
  const bool fast = std::string(shape.profile) == "fast";
  for (auto _ : state) {
    const double seconds = RunRegistrations(shape);
    if (seconds < 0) {
      state.SkipWithError("the run failed (a station could not link or was not answered)");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["stations"] = shape.stations;
    double& best = bestSeconds[shape.tls ? 2 : fast ? 0 : 1];
    best = std::min(best, seconds);
    const std::string name =
        shape.tls ? fmt::format("register {} stations over TLS, linked and answered ({}, SQLite)",
                                shape.stations, shape.profile)
                  : fmt::format("register {} stations ({}, SQLite)", shape.stations, shape.profile);
    if (fast) {
      qv_bench::ReportFigure(name, best, "s", qv_bench::Goal::kAtMost, 5);
    } else {
      qv_bench::ReportFigure(name, best, "s");
    }
    qv_bench::ReportFigure(
        fmt::format("register, per station ({}{})", shape.profile, shape.tls ? ", TLS" : ""),
        best * 1000 / shape.stations, "ms");
  }
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_RegisterFast/1000", Measure, Shape{"fast", 1000})
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RegisterFastTls/1000", Measure, Shape{"fast", 1000, true})
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RegisterDescribed/20", Measure, Shape{"described", 20})
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
