// owner: station records through a server hub in this process to its owner window, whose
// window procedure notes when each arrives. With the fast pacing profile: the latency from a
// station's send to the owner's notification while 100 stations send 1,000 records a second in
// all (goal: p99 <= 20 ms), and the highest rate the owner is notified at while the same
// stations send as fast as they can (goal: >= 20,000 records a second). With the described
// pacing, the owner's cadence in the same run (two records a second, whatever arrives).
// The stations run in a child process and stamp each record with its send time (the monotonic
// clock is the same in both processes).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/platform/window.h>
#include <qvelsocketctrl/settings.h>
#include "bench/support/bench_home.h"
#include "bench/support/ratio_report.h"
#include "bench/support/station_swarm.h"
#include "tests/support/test_net.h"

namespace {

using qv_bench::Goal;
using qv_bench::SteadyNanoseconds;

constexpr int kStations = 100;
constexpr int kFixedRate = 1000;  // records a second, all stations together
constexpr int kFixedRecords = 3000;
constexpr int kFloodRecords = 60000;
constexpr int kCadenceRecords = 20;
constexpr auto kCadenceWindow = std::chrono::milliseconds(4200);

struct Arrival {
  std::int64_t sent;     // the station's stamp
  std::int64_t arrived;  // the owner's notification
};

// The owner window: notes every server command's send stamp and arrival. Its notifications come
// to this thread (the hub's too), so the list needs no lock.
class RecordingOwner : public CWnd {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg != WM_QVEL_SERVER_COMMAND) return CWnd::WindowProc(msg, wParam, lParam);
    const auto* record = reinterpret_cast<const tagQVELCTaskCmdInfo*>(wParam);
    arrivals.push_back({qv_bench::SendStampOf(*record), SteadyNanoseconds()});
    return 0;
  }
  std::vector<Arrival> arrivals;
};

const settings::PacingSettings& Fast() {
  static const settings::PacingSettings fast = *settings::PacingProfileNamed("fast");
  return fast;
}

// One run: a server hub with the pacing, the plan's stations linked to it and sending; the
// owner's arrivals once `wanted` have come or `limit` has passed. nullopt when the run failed.
std::optional<std::vector<Arrival>> RunOwner(const settings::PacingSettings& pacing,
                                             const qv_bench::StationSwarm::Plan& plan,
                                             std::size_t wanted, std::chrono::milliseconds limit) {
  qv_bench::BenchHome home("owner");
  if (!home.ok() || settings::WriteServerSettings({plan.serverIp}) != ERROR_SUCCESS ||
      settings::WritePacingSettings(pacing) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RecordingOwner owner;
  owner.CreateEx();
  owner.arrivals.reserve(wanted);
  auto hub = std::make_unique<CQVELSocketCtrlWnd>();
  if (!hub->Create(&owner) || hub->InitLocalSocket(1, 0) != LINKSTATUS_ALL) return std::nullopt;
  qv_bench::StationSwarm swarm;
  if (!swarm.Start(plan)) return std::nullopt;
  while (hub->LinkInfoSnapshot().size() < static_cast<std::size_t>(plan.stations))
    qv::PumpMessages(5);
  if (!swarm.WaitConnected()) return std::nullopt;
  // The workers' first wait after the role start is still the one they began with (up to the
  // described 100 ms): it is over before the first record.
  qv::PumpMessages(150);
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] { sendFailed = !swarm.SendAll(); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (owner.arrivals.size() < wanted && std::chrono::steady_clock::now() < deadline)
    qv::PumpMessages(1);
  sender.join();
  swarm.CloseAll();
  hub.reset();
  if (sendFailed) return std::nullopt;
  return std::move(owner.arrivals);
}

qv_bench::StationSwarm::Plan Stations(int records, int ratePerSecond) {
  qv_bench::StationSwarm::Plan plan;
  plan.serverIp = qvtest::Ip("127.97.0.1");
  plan.stationIp = qvtest::Ip("127.97.0.2");
  plan.stations = kStations;
  plan.records = records;
  plan.ratePerSecond = ratePerSecond;
  plan.stamped = true;
  return plan;
}

double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The best run's figures, as the ratios take each benchmark's fastest run.
struct Best {
  double p99Ms = 1e300, p50Ms = 0, ratePerSecond = 0;
};
Best& BestSoFar() {
  static Best best;
  return best;
}

void BM_OwnerLatencyFast(benchmark::State& state) {
  qv_bench::RaiseOpenFileLimit();
  for (auto _ : state) {
    const auto arrivals = RunOwner(Fast(), Stations(kFixedRecords, kFixedRate), kFixedRecords,
                                   std::chrono::seconds(30));
    if (!arrivals || arrivals->size() < kFixedRecords) {
      state.SkipWithError("the run failed, or the owner was not told of every record");
      return;
    }
    std::vector<double> latencies;
    for (const Arrival& arrival : *arrivals)
      latencies.push_back(static_cast<double>(arrival.arrived - arrival.sent) / 1e6);
    const double p50 = Percentile(latencies, 0.50), p99 = Percentile(latencies, 0.99);
    state.SetIterationTime(p99 / 1e3);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    Best& best = BestSoFar();
    if (p99 < best.p99Ms) {
      best.p99Ms = p99;
      best.p50Ms = p50;
    }
    const std::string shape = fmt::format("fast, {} stations, {} records/s", kStations, kFixedRate);
    qv_bench::ReportFigure("owner latency p50 (" + shape + ")", best.p50Ms, "ms");
    qv_bench::ReportFigure("owner latency p99 (" + shape + ")", best.p99Ms, "ms", Goal::kAtMost,
                           20);
  }
}
BENCHMARK(BM_OwnerLatencyFast)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void BM_OwnerRateFast(benchmark::State& state) {
  qv_bench::RaiseOpenFileLimit();
  for (auto _ : state) {
    const auto arrivals =
        RunOwner(Fast(), Stations(kFloodRecords, 0), kFloodRecords, std::chrono::seconds(60));
    if (!arrivals || arrivals->size() < kFloodRecords) {
      state.SkipWithError("the run failed, or the owner was not told of every record");
      return;
    }
    std::int64_t firstSent = arrivals->front().sent;
    for (const Arrival& arrival : *arrivals)
      firstSent = std::min(firstSent, arrival.sent);
    const double seconds = static_cast<double>(arrivals->back().arrived - firstSent) / 1e9;
    const double rate = kFloodRecords / seconds;
    state.SetIterationTime(seconds / kFloodRecords);
    state.counters["records_per_s"] = rate;
    Best& best = BestSoFar();
    best.ratePerSecond = std::max(best.ratePerSecond, rate);
    qv_bench::ReportFigure(fmt::format("owner rate (fast, {} stations sending {} records at once)",
                                       kStations, kFloodRecords),
                           best.ratePerSecond, "records/s", Goal::kAtLeast, 20000);
  }
}
BENCHMARK(BM_OwnerRateFast)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

void BM_OwnerCadenceDescribed(benchmark::State& state) {
  for (auto _ : state) {
    qv_bench::StationSwarm::Plan plan = Stations(kCadenceRecords, 0);
    plan.stations = 10;
    const auto arrivals =
        RunOwner(settings::PacingSettings{}, plan, kCadenceRecords, kCadenceWindow);
    if (!arrivals || arrivals->size() < 3) {
      state.SkipWithError("the run failed, or the owner was told of fewer than 3 records");
      return;
    }
    const double span =
        static_cast<double>(arrivals->back().arrived - arrivals->front().arrived) / 1e9;
    const double cadence = static_cast<double>(arrivals->size() - 1) / span;
    state.SetIterationTime(span / static_cast<double>(arrivals->size() - 1));
    state.counters["records_per_s"] = cadence;
    qv_bench::ReportFigure(
        fmt::format("owner cadence (described, {} records waiting from 10 stations)",
                    kCadenceRecords),
        cadence, "records/s");
    qv_bench::ReportFigure(
        "owner latency of the last record told (described)",
        static_cast<double>(arrivals->back().arrived - arrivals->back().sent) / 1e9, "s");
  }
}
BENCHMARK(BM_OwnerCadenceDescribed)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
