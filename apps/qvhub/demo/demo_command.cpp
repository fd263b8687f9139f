// qvhub demo: sets up the network in a temporary home, lets the narrator tell its steps, takes
// the network down again and prints the summary.
#include "apps/qvhub/demo/demo_command.h"

#include <pthread.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include <qvelsocketctrl/uilib/messagebox.h>
#include "apps/qvhub/demo/demo_journal.h"
#include "apps/qvhub/demo/demo_network.h"
#include "apps/qvhub/demo/demo_output.h"
#include "apps/qvhub/demo/demo_steps.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/demo/demo_console.h"

namespace {

using namespace std::chrono_literals;

struct DemoOptions {
  bool json = false;
  std::string http;  // --http: serve the main server's console there
};

// Turns Ctrl-C (and a termination request) into a calm stop: the steps end, the network is
// taken down and the temporary home removed. A second one ends the program at once.
// Constructed on the main thread before any other thread starts, so that every thread inherits
// the blocked signals and only the watcher takes them.
class InterruptWatch {
 public:
  explicit InterruptWatch(DemoJournal& journal) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    watcher_ = std::thread([this, &journal] {
      int received = 0;
      while (!stop_) {
        const timespec slice{0, 200'000'000};
        if (sigtimedwait(&signals_, nullptr, &slice) < 0) continue;
        if (++received == 1) {
          std::fputs("qvhub: stopping the demo and cleaning up (again to quit at once)\n", stderr);
          journal.Interrupt();
        } else {
          std::fputs("qvhub: quit without cleaning up\n", stderr);
          std::_Exit(kExitFailure);
        }
      }
    });
  }
  ~InterruptWatch() {
    stop_ = true;
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  sigset_t signals_{};
  sigset_t previous_{};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// A hub shows a message box for a failed client send; the demo tells of it where it is seen.
ns_QVCommCtrl::MessageBoxSink JournalSink(DemoJournal& journal) {
  return [&journal](const ns_QVCommCtrl::MessageBoxRequest& request) {
    DemoEvent event;
    event.kind = DemoEventKind::kMessageBox;
    std::string text = request.text;
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
      text.replace(at, 2, " / ");
    event.text = request.caption + ": " + text;
    journal.Append(std::move(event));
    return IDOK;
  };
}

constexpr auto kStopBoundPerGroup = 15s;

int RunDemo(const DemoOptions& options) {
  // A reader of our output that goes away must not end the program before it has cleaned up.
  std::signal(SIGPIPE, SIG_IGN);
  const DemoClock::time_point start = DemoClock::now();
  DemoJournal journal;
  InterruptWatch watch(journal);
  DemoOutput output(options.json, start);
  ns_QVCommCtrl::MessageBoxSink previousSink =
      ns_QVCommCtrl::SetMessageBoxSink(JournalSink(journal));

  std::vector<DemoStepResult> results;
  std::vector<std::string> cleanupProblems;
  std::string setupError;
  bool interrupted = false;
  {
    DemoConsole console;
    DemoNetwork network(journal);
    DemoNarrator narrator(network, journal, output);
    if (!options.http.empty()) network.SetMainServerEvents(console.Events());
    if (network.Prepare(&setupError)) narrator.Introduce();
    const bool created = setupError.empty() && network.CreateHubs(&setupError);
    if (created && !options.http.empty()) {
      std::string address;
      int port = 0;
      SplitConsoleAddress(options.http, &address, &port);
      if (console.Start(address, port, network.mainServer(), network.plan().mainIp, &setupError)) {
        output.Info("The main server's console: " + console.Url() +
                    " (open it in a browser; it stays after the steps until Ctrl-C)");
        output.Info("");
      }
    }
    if (created && setupError.empty()) {
      results = narrator.Run();
      interrupted = journal.Interrupted();
      if (!options.http.empty() && !interrupted) {
        output.Info("");
        output.Info("Every step is done; the network stays up for the console at " + console.Url() +
                    " until Ctrl-C.");
        while (!journal.Interrupted())
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      output.Info("");
      output.Info(
          "Cleaning up: every hub is destroyed (its orderly stop: sockets released, "
          "workers ended), then the temporary home is removed.");
    }
    console.Stop();  // before the hubs go: nothing asks them any more
    cleanupProblems = network.Stop(kStopBoundPerGroup);
    if (network.leftThreadsRunning()) {
      // A hub thread still runs and uses the network's objects: no unwinding past them.
      output.Summary(results, cleanupProblems, interrupted, DemoClock::now());
      std::fputs("qvhub: a hub did not stop; quitting without waiting for it\n", stderr);
      std::_Exit(kExitFailure);
    }
  }
  ns_QVCommCtrl::SetMessageBoxSink(std::move(previousSink));
  if (!setupError.empty()) {
    for (const std::string& problem : cleanupProblems)
      Report(kExitFailure, "demo: " + problem);
    return Report(kExitFailure, "demo: " + setupError);
  }

  // Ctrl-C after the steps, which ends a demo that serves its console, is no interruption.
  output.Summary(results, cleanupProblems, interrupted, DemoClock::now());
  bool allSeen = cleanupProblems.empty() && !interrupted;
  for (const DemoStepResult& result : results)
    allSeen = allSeen && result.seen;
  if (!output.ok()) return Report(kExitFailure, "cannot write to standard output");
  return allSeen ? kExitOk : kExitFailure;
}

}  // namespace

void AddDemoCommand(CLI::App& app, CommandAction* selected) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* demo = app.add_subcommand(
      "demo",
      "run a whole network on loopback, narrated step by step: a main and a backup server hub "
      "and six stations in a temporary home (QVEL_HOME and --home are left alone); exits 0 "
      "when every step was seen");
  demo->add_flag("--json", options->json, "print each step event as one JSON object per line");
  demo->add_option("--http", options->http,
                   "serve the main server's console at http://ADDR:PORT/ (PORT alone is "
                   "127.0.0.1:PORT) while the demo runs, and after its steps until Ctrl-C")
      ->type_name("ADDR:PORT")
      ->check(ConsoleAddress());
  demo->callback([selected, options] { *selected = [options] { return RunDemo(*options); }; });
}
