// The main of every benchmark family: runs its benchmarks (each several times, in random order
// so that drift of the machine falls on subject and reference alike), shows each benchmark's
// fastest run and ends with one line per registered pair (bench/support/ratio_report.h).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/ratio_report.h"

namespace qv_bench {
namespace {

struct Ratio {
  std::string name;
  std::string subject;
  std::string reference;
  double goal;
};

std::vector<Ratio>& Ratios() {
  static std::vector<Ratio> ratios;
  return ratios;
}

struct ReportedFigure {
  std::string name;
  double value;
  std::string unit;
  Goal goal;
  double target;
};

// In the order first reported.
std::vector<ReportedFigure>& Figures() {
  static std::vector<ReportedFigure> figures;
  return figures;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.2f", value);
  return text;
}

void PrintFigures(std::FILE* out) {
  for (const ReportedFigure& figure : Figures()) {
    std::fprintf(out, "%s: %s %s", figure.name.c_str(), Number(figure.value).c_str(),
                 figure.unit.c_str());
    if (figure.goal != Goal::kNone) {
      const bool met = figure.goal == Goal::kAtMost ? figure.value <= figure.target
                                                    : figure.value >= figure.target;
      std::fprintf(out, " (goal %s %s %s: %s)",
                   figure.goal == Goal::kAtMost ? "<=" : ">=", Number(figure.target).c_str(),
                   figure.unit.c_str(), met ? "met" : "MISSED");
    }
    std::fprintf(out, "\n");
  }
}

// The console table with only each benchmark's fastest run, keeping its real time per
// iteration for the ratios. The fastest: other work on the machine only ever adds time, so the
// fastest of several runs is the closest to what the code itself costs, for subject and
// reference alike. Real time, since some benchmarks wait for another thread.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, not in a log.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  // Called with a benchmark's runs, then once more with their aggregates (only the latter when
  // the caller asks for aggregates only).
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    const Run* fastest = nullptr;
    for (const Run& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.error_occurred) {
        failed_.insert(name);
        shown.push_back(run);
      } else if (run.run_type == Run::RT_Iteration) {
        if (fastest == nullptr || run.GetAdjustedRealTime() < fastest->GetAdjustedRealTime())
          fastest = &run;
      } else if (run.aggregate_name == "median" && fastest_seen_.count(name) == 0) {
        Keep(run);
        shown.push_back(run);
      }
    }
    if (fastest != nullptr) {
      Run kept = *fastest;
      if (kept.repetitions > 1) {
        kept.run_type = Run::RT_Aggregate;
        kept.aggregate_name = "min";
      }
      fastest_seen_.insert(kept.run_name.function_name);
      Keep(kept);
      shown.push_back(kept);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fflush(out);
    for (const Ratio& ratio : Ratios()) {
      const auto subject = nanoseconds_.find(ratio.subject);
      const auto reference = nanoseconds_.find(ratio.reference);
      if (subject == nanoseconds_.end() || reference == nanoseconds_.end()) {
        // Left out by a filter, or failed (reported above).
        if (failed_.count(ratio.subject) + failed_.count(ratio.reference) != 0) {
          std::fprintf(out, "%s: not measured, a benchmark failed\n", ratio.name.c_str());
        }
        continue;
      }
      const double quotient = subject->second / reference->second;
      std::fprintf(out, "%s: %s ns, reference: %s ns, ratio: %.2f", ratio.name.c_str(),
                   Figure(subject->second).c_str(), Figure(reference->second).c_str(), quotient);
      if (ratio.goal > 0) {
        std::fprintf(out, " (goal <= %g: %s)", ratio.goal,
                     quotient <= ratio.goal ? "met" : "MISSED");
      }
      std::fprintf(out, "\n");
    }
    PrintFigures(out);
    std::fflush(out);
  }

  bool AnyFailed() const { return !failed_.empty(); }

 private:
  void Keep(const Run& run) {
    nanoseconds_[run.run_name.function_name] =
        run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }

  static std::string Figure(double nanoseconds) {
    char text[32];
    std::snprintf(text, sizeof text, nanoseconds < 100 ? "%.1f" : "%.0f", nanoseconds);
    return text;
  }

  std::map<std::string, double> nanoseconds_;
  std::set<std::string> fastest_seen_;
  std::set<std::string> failed_;
};

}  // namespace

bool AddRatio(std::string name, std::string subject, std::string reference, double goal) {
  Ratios().push_back({std::move(name), std::move(subject), std::move(reference), goal});
  return true;
}

void ReportFigure(const std::string& name, double value, std::string unit, Goal goal,
                  double target) {
  ReportedFigure figure{name, value, std::move(unit), goal, target};
  for (ReportedFigure& known : Figures()) {
    if (known.name == name) {
      known = std::move(figure);
      return;
    }
  }
  Figures().push_back(std::move(figure));
}

}  // namespace qv_bench

int main(int argc, char** argv) {
  // Defaults first: Google Benchmark takes the last value of a flag, so the caller's win.
  std::vector<char*> args{argv[0]};
  static char repetitions[] = "--benchmark_repetitions=9";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char min_time[] = "--benchmark_min_time=0.1";
  for (char* flag : {repetitions, interleaving, min_time})
    args.push_back(flag);
  for (int i = 1; i < argc; ++i)
    args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  qv_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.AnyFailed() ? 1 : 0;
}
