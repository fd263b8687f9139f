// DemoNarrator: the demo's story, told on the network one step after another. Each step carries
// out its host operations on the hubs' threads and then waits, bounded, for what must follow
// from them, telling the person watching each thing as it is seen.
// Only on the narrator's thread (the thread that runs the demo).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/qvhub/demo/demo_journal.h"
#include "apps/qvhub/demo/demo_network.h"
#include "apps/qvhub/demo/demo_output.h"

// What a check made of one event: nothing yet, seen (with the line to tell), or failed (why).
struct DemoCheckOutcome {
  enum State { kPending, kSeen, kFailed };
  State state = kPending;
  std::string text;
};

// One thing a step waits for.
struct DemoCheck {
  std::string id;       // short name within the step: "main", "answers", "warned"
  std::string station;  // whom it concerns ("" for nobody in particular)
  std::string awaited;  // what it waits for, for the line when it is not seen in time
  std::function<DemoCheckOutcome(const DemoEvent&)> match;  // called once per event, in order
};

class DemoNarrator {
 public:
  // The demo's own command codes: meanings of its hosts, passed on by the hub without a look.
  static constexpr std::int32_t kTaskCommand = 100;   // server to station: start an ingest task
  static constexpr std::int32_t kTaskAnswer = 101;    // station to server: the task is accepted
  static constexpr std::int32_t kStatusReport = 102;  // station to server: the station's status
  static constexpr std::int32_t kCueTape = 60;        // tape-deck command: cue the tape

  DemoNarrator(DemoNetwork& network, DemoJournal& journal, DemoOutput& output)
      : network_(network), journal_(journal), output_(output) {}

  // Tells who is where (the plan is made, the hubs not yet).
  void Introduce();
  // Runs every step on the created hubs; returns how each ended, in order.
  std::vector<DemoStepResult> Run();

 private:
  struct Step {
    std::string id;
    std::string title;
    std::string intro;  // what is about to happen, told before it happens ("" for none)
    std::chrono::seconds timeout{10};
    bool essential = false;  // the steps after it cannot run without it
    std::vector<DemoCheck> checks;
    std::function<void()> act;
  };

  void TeachStationsToAnswer();
  // Acts, then waits for the checks until all are decided or the time-out passes.
  DemoStepResult RunStep(Step& step, int number, int count);

  Step ServersStep();
  Step RegistrationStep();
  Step TaskStep();
  Step BroadcastStep();
  Step TapeDeckStep();
  Step MatrixStep();
  Step SatelliteStep();
  Step ProbeStep();
  Step DropStep();
  Step FailoverStep();
  Step RelinkStep();

  DemoNetwork& network_;
  DemoJournal& journal_;
  DemoOutput& output_;
};
