// DemoOutput: what the demo prints on standard output, each line flushed at once: friendly
// narration for a person watching, or with --json one JSON object per line (network, info,
// begin, step, note, summary).
// Only on the narrator's thread.
#pragma once

#include <string>
#include <vector>

#include "apps/qvhub/demo/demo_journal.h"
#include "apps/qvhub/demo/demo_network.h"

// How one step ended, for the summary.
struct DemoStepResult {
  std::string step;   // its short name: "registration"
  std::string title;  // what it shows
  bool seen = false;  // every check of the step was seen
  bool ran = false;   // false when it was not run (an earlier step failed, or interrupted)
  double seconds = 0;
};

class DemoOutput {
 public:
  DemoOutput(bool json, DemoClock::time_point start) : json_(json), start_(start) {}

  // Who is where: readable lines, or one "network" object.
  void Network(const DemoPlan& plan);
  // Setting up and cleaning up.
  void Info(const std::string& text);
  // A step begins: its number (from 1) of count.
  void Begin(const std::string& step, int number, int count, const std::string& title);
  // What a step waited for was seen at `when`, or was not (ok false: the text says why).
  void Check(const std::string& step, const std::string& check, const std::string& station, bool ok,
             const std::string& text, DemoClock::time_point when);
  // Something seen that no step waited for (a message box), or a step that was not run.
  void Note(const std::string& step, const std::string& text);
  // The table of every step and the verdict. cleanupProblems: what went wrong while stopping;
  // interrupted: the user stopped the demo.
  void Summary(const std::vector<DemoStepResult>& results,
               const std::vector<std::string>& cleanupProblems, bool interrupted,
               DemoClock::time_point end);

  // False once a write to standard output failed (the reader went away).
  bool ok() const { return ok_; }

 private:
  double SecondsAt(DemoClock::time_point when) const;
  void Line(const std::string& line);

  const bool json_;
  const DemoClock::time_point start_;
  bool ok_ = true;
};
