// qvhub status, links, watch and ctl: a running station seen and driven from another terminal,
// through its control socket ($QVEL_HOME/run/server.sock, client-N.sock).
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <qvelsocketctrl/platform/text.h>
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/event_text.h"
#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/station_signals.h"
#include "apps/qvhub/common/visible_text.h"
#include "apps/qvhub/control/control_client.h"
#include "apps/qvhub/control/control_path.h"

namespace {

using nlohmann::ordered_json;

struct WatchOptions {
  HostOptions host;
  int client = -1;  // --client N; -1 the server station
  bool json = false;
  int timeoutSeconds = 5;          // --timeout S; 0: wait without end
  std::vector<std::string> words;  // ctl: the command
};

// What the program prints of the answers.
enum class Shown {
  kMain,      // only the answer's own event (status: station, links: links)
  kAll,       // every answer, the result included (ctl)
  kWatching,  // every event after the watch began
};

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The readable form of an event; a watched one begins with its clock time.
std::string Readable(const ordered_json& event, bool timed) {
  std::string text = ReadableEvent(event);
  if (!timed) return text;
  const std::string stamp = event.value("ts", "");
  return (stamp.size() >= 23 ? stamp.substr(11, 12) : stamp) + "  " + text;
}

// Sends the command line and prints what comes back until its result (or an error).
int Converse(const WatchOptions& options, const std::string& command, Shown shown) {
  if (const int status = ApplyHome(options.host); status != kExitOk) return status;
  const std::string path =
      options.client >= 0 ? ClientControlPath(options.client) : ServerControlPath();
  // A reader of our output that goes away (qvhub watch | head) ends us without a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::chrono::milliseconds timeout = std::chrono::seconds(options.timeoutSeconds);
  const std::string silent = fmt::format(
      "no answer from the station on {} within {} s: it takes no command (stuck, or stopped "
      "with SIGSTOP); --timeout SECONDS waits longer, 0 without end",
      path, options.timeoutSeconds);
  ControlConnection connection;
  std::string message;
  if (!connection.Connect(path, timeout, &message)) return Report(kExitFailure, message);
  const int stopFd = shown == Shown::kWatching ? StopSignalFd() : -1;
  if (!connection.SendLine(command, timeout)) return Report(kExitFailure, silent);
  // The command word as the station takes it: its result names that word, whatever blanks
  // (spaces, tabs) stand around it.
  const std::string trimmed = qv::TrimBoth(command);
  const std::string word = trimmed.substr(0, trimmed.find_first_of(" \t"));
  bool answered = false;  // an answer besides the result was printed
  bool watching = false;  // the watch has begun: events come when they happen
  for (;;) {
    std::string line;
    switch (
        connection.NextLine(stopFd, watching ? ControlConnection::kNoTimeout : timeout, &line)) {
      case ControlConnection::Next::kLine:
        break;
      case ControlConnection::Next::kStopped:
        return kExitOk;
      case ControlConnection::Next::kClosed:
        return Report(kExitFailure,
                      shown == Shown::kWatching
                          ? "the station ended the watch (it stopped, or this reader fell too "
                            "far behind)"
                          : "the station closed its control socket before answering");
      case ControlConnection::Next::kTimedOut:
        // A command that runs long (a probe of many stations) is waited for while the station
        // answers on another connection.
        if (StationAnswers(path, timeout)) continue;
        return Report(kExitFailure, silent);
    }
    const ordered_json event = ordered_json::parse(line, nullptr, false);
    if (!event.is_object()) continue;  // nothing a station writes
    const std::string kind = event.value("event", "");
    const bool ours = kind == "result" && event.value("command", "") == word;
    if (kind == "error" && shown != Shown::kWatching) {
      if (options.json) PrintLine(line);
      return Report(kExitFailure, event.value("text", "the station refused the command"));
    }
    if (shown == Shown::kWatching) {
      if (ours) {
        watching = true;  // the watch's own answer: what follows are the events
        continue;
      }
      if (std::ferror(stdout)) return kExitOk;
      PrintLine(options.json ? line : Readable(event, true));
      continue;
    }
    // Readable, a result says no more than the answers before it unless it has a value.
    const bool bareResult = ours && answered && event.value("value", ordered_json()).is_null();
    const bool print =
        shown == Shown::kAll ? options.json || !bareResult : !ours && kind != "result";
    if (print && !ours) answered = true;
    if (print) {
      if (options.json) {
        PrintLine(line);
      } else if (kind == "metrics") {
        // The text as /metrics serves it, to be read by the same tools.
        std::fputs(event.value("text", "").c_str(), stdout);
        std::fflush(stdout);
      } else {
        PrintLine(Readable(event, false));
      }
    }
    if (ours) return kExitOk;
  }
}

void AddCommonOptions(CLI::App& command, WatchOptions* options) {
  command
      .add_option("--client", options->client,
                  "the client station of parameter set N (default: the server station)")
      ->type_name("N")
      ->check(NonNegativeNumber("a set number"));
  command.add_flag("--json", options->json, "print the station's JSON events as they come");
  command
      .add_option("--timeout", options->timeoutSeconds,
                  "seconds to wait for the station's answer (default 5; 0 waits without end); a "
                  "command that runs longer is waited for while the station answers")
      ->type_name("SECONDS")
      ->check(NonNegativeNumber("a number of seconds"));
  AddHomeOption(command, &options->host);
}

std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words)
    line += (line.empty() ? "" : " ") + word;
  return line;
}

}  // namespace

void AddWatchCommands(CLI::App& app, CommandAction* selected) {
  const auto add = [&](const char* name, const char* help, const char* command, Shown shown) {
    auto options = std::make_shared<WatchOptions>();
    CLI::App* sub = app.add_subcommand(name, help);
    AddCommonOptions(*sub, options.get());
    sub->callback([selected, options, command, shown] {
      *selected = [options, command, shown] { return Converse(*options, command, shown); };
    });
  };
  add("status",
      "print what a running station is and does: its role, addresses, links, counts, uptime "
      "and pacing (through its control socket)",
      "status", Shown::kMain);
  add("links",
      "print every link of a running station: GUID, name, address, socket, since when, last "
      "activity, records and bytes in and out, paused by back-pressure",
      "links", Shown::kMain);
  add("watch",
      "print a running station's events as they happen, as its standard output shows them, "
      "until SIGINT or SIGTERM",
      "watch", Shown::kWatching);

  auto options = std::make_shared<WatchOptions>();
  CLI::App* ctl = app.add_subcommand(
      "ctl",
      "carry out one command on a running station, as typed on its standard input (send JSON, "
      "probe, metrics, release TYPE, ...), and print its answers; the options come before the "
      "command");
  AddCommonOptions(*ctl, options.get());
  ctl->add_option("COMMAND", options->words,
                  "the command and its arguments, as on the station's standard input")
      ->required();
  // The command's own words may look like options (setlocalip --cancel).
  ctl->prefix_command();
  ctl->callback([selected, options, ctl] {
    for (const std::string& word : ctl->remaining())
      options->words.push_back(word);
    if (Joined(options->words).find_first_not_of(" \t") == std::string::npos) {
      throw CLI::ValidationError("COMMAND", "the command is empty");
    }
    // The station reads one command per line: a line break inside a word would carry out a
    // second command (a quit, a break) that was never asked for.
    for (const std::string& word : options->words) {
      if (FirstControlCharacter(word)) {
        throw CLI::ValidationError("COMMAND", "'" + VisibleText(word) +
                                                  "' holds a control character; a command is one "
                                                  "line of printable text");
      }
    }
    *selected = [options] { return Converse(*options, Joined(options->words), Shown::kAll); };
  });
}
