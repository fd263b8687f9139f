// A benchmark made of whole runs that each return the CPU seconds their records took: one
// iteration a run, five runs, the time per record as the iteration's time (the report takes the
// fastest run). A run that returns a negative time fails the benchmark with the reason given.
// Registration happens during static initialisation.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/station_swarm.h"

namespace qv_bench {

template <typename Shape>
void RegisterPerRecordRun(const std::string& name, double (*run)(const Shape&), const Shape& shape,
                          const std::string& failure) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [run, shape, failure](benchmark::State& state) {
                                 RaiseOpenFileLimit();
                                 for (auto _ : state) {
                                   const double seconds = run(shape);
                                   if (seconds < 0) {
                                     state.SkipWithError(failure.c_str());
                                     return;
                                   }
                                   state.SetIterationTime(seconds / shape.records);
                                 }
                                 state.counters["records"] = shape.records;
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace qv_bench
