// DemoNarrator: the demo's story, told on the network one step after another. The steps are a
// table (what is told, what is done, what is awaited); one engine runs each row: it tells the
// step, does it on the hubs' threads, then waits, bounded, for what must follow, telling the
// person watching each thing as it is seen.
// Only on the narrator's thread (the thread that runs the demo).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
  // What most steps do: one hub operation of one host, its result 1 awaited first as "sent".
  struct Order {
    std::string host;       // "main", "backup" or a station's name
    std::string operation;  // the hub member, as journalled
    std::function<int(CQVELSocketCtrlWnd&)> call;
    std::string told;     // who did what, told with "(operation returned 1)"
    std::string awaited;  // for the line when it did not return 1
  };

  // One row of the table.
  struct Step {
    std::string id;
    std::string title;
    std::string intro{};  // what is about to happen, told before it happens ("" for none)
    std::chrono::seconds timeout{10};
    bool essential = false;         // the steps after it cannot run without it
    std::optional<Order> order{};   // what is done, when it is one order (Steps makes it act)
    std::function<void()> act{};    // what is done
    std::vector<DemoCheck> checks;  // what is awaited, each with what it tells
  };

  // The table, made from the plan.
  std::vector<Step> Steps();
  // Tells, acts, then waits for the checks until all are decided or the time-out passes.
  DemoStepResult RunStep(const Step& step, int number, int count);
  StationThread& Host(const std::string& name);

  // What the steps do that is more than one order.
  void TeachStationsToAnswer();
  void StartServers();
  void LinkStations();
  void KillBareAndProbe();

  DemoNetwork& network_;
  DemoJournal& journal_;
  DemoOutput& output_;
};
