// The engine that runs the table of steps: each step told, done, and awaited for a bounded time.
#include "apps/qvhub/demo/demo_steps.h"

#include <fmt/format.h>

void DemoNarrator::Introduce() {
  output_.Network(network_.plan());
  output_.Info(fmt::format(
      "Creating the {} hubs, each on a thread of its own that runs its window's message loop...",
      network_.plan().stations.size() + 2));
}

std::vector<DemoStepResult> DemoNarrator::Run() {
  TeachStationsToAnswer();
  std::vector<Step> steps = Steps();
  std::vector<DemoStepResult> results;
  std::string notRunBecause;
  const int count = static_cast<int>(steps.size());
  for (int i = 0; i < count; ++i) {
    const Step& step = steps[static_cast<std::size_t>(i)];
    if (notRunBecause.empty() && journal_.Interrupted()) notRunBecause = "interrupted";
    if (notRunBecause.empty() && !output_.ok()) notRunBecause = "nobody reads the output";
    if (!notRunBecause.empty()) {
      output_.Note(step.id, "step " + step.id + " not run: " + notRunBecause);
      results.push_back({step.id, step.title, false, false, 0});
      continue;
    }
    results.push_back(RunStep(step, i + 1, count));
    if (journal_.Interrupted()) {
      notRunBecause = "interrupted";
    } else if (step.essential && !results.back().seen) {
      notRunBecause = "it needs step " + step.id;
    }
  }
  return results;
}

DemoStepResult DemoNarrator::RunStep(const Step& step, int number, int count) {
  output_.Begin(step.id, number, count, step.title);
  if (!step.intro.empty()) output_.Info("  " + step.intro);
  std::size_t next = journal_.Size();
  const auto start = DemoClock::now();
  const auto deadline = start + step.timeout;
  // Asked in the table's order, which orders the lines that one event decides.
  std::vector<DemoCheck> open = step.checks;
  step.act();

  bool allSeen = true;
  auto tell = [&](const DemoCheck& check, bool seen, const std::string& text,
                  DemoClock::time_point when) {
    allSeen = allSeen && seen;
    output_.Check(step.id, check.id, check.station, seen, text, when);
  };
  while (!open.empty() && !journal_.Interrupted() && output_.ok() && DemoClock::now() < deadline) {
    for (const DemoEvent& event : journal_.WaitNew(&next, deadline)) {
      if (event.kind == DemoEventKind::kMessageBox) {
        output_.Note(step.id, "a message box was shown: " + event.text);
      }
      for (std::size_t i = 0; i < open.size();) {
        const DemoCheckOutcome outcome = open[i].match(event);
        if (outcome.state == DemoCheckOutcome::kPending) {
          ++i;
          continue;
        }
        tell(open[i], outcome.state == DemoCheckOutcome::kSeen, outcome.text, event.when);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const DemoCheck& check : open) {
    const std::string why = journal_.Interrupted()
                                ? "interrupted before it was seen: "
                                : fmt::format("not seen within {} s: ", step.timeout.count());
    tell(check, false, why + check.awaited, DemoClock::now());
  }
  const double seconds = std::chrono::duration<double>(DemoClock::now() - start).count();
  return {step.id, step.title, allSeen, true, seconds};
}
