// The benchmark runner's one shared piece: each benchmark family names pairs of its benchmarks,
// a subject and the reference it is measured against in the same run, and at the end of the run
// every pair is printed as "name: X ns, reference: Y ns, ratio: Z", then the figures the family
// reported itself (ReportFigure). The family's binary links
// bench/support/bench_main.cpp, which runs the benchmarks with this report.
// Registration happens during static initialisation; the report runs on the main thread.
#pragma once

#include <string>

namespace qv_bench {

// Registers a pair by the benchmarks' function names (what BENCHMARK was given). goal, when
// above zero, is the ratio the subject should stay within; the line says whether it did.
bool AddRatio(std::string name, std::string subject, std::string reference, double goal = 0);

// A figure that a family measures on its own, with no reference beside it (a latency, a rate, a
// time against a goal of the system): printed after the ratios as "name: 1.23 unit (goal <= 20
// unit: met)". A later report of the same name replaces the earlier one, so that a family can
// report the best of its runs so far, as the ratios take each benchmark's fastest run.
enum class Goal { kNone, kAtMost, kAtLeast };
void ReportFigure(const std::string& name, double value, std::string unit, Goal goal = Goal::kNone,
                  double target = 0);

}  // namespace qv_bench

// QV_BENCHMARK_RATIO("encode", BM_EncodeMessage, BM_Memcpy1060, 2.0): at namespace scope, after
// both benchmarks; the goal may be left out.
#define QV_BENCHMARK_RATIO(name, subject, reference, ...)       \
  [[maybe_unused]] static const bool qv_bench_ratio_##subject = \
      ::qv_bench::AddRatio(name, #subject, #reference __VA_OPT__(, ) __VA_ARGS__)
