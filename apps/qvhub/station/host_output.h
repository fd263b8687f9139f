// What a station host prints: one event per line on standard output, as a JSON object (--json)
// or as a readable line, written when the host is idle and at the latest OutputBuffer's
// kFlushBound after the event (a stream of events is written many lines at a time). Every JSON
// event carries its time ("ts", RFC 3339 with milliseconds). Whatever goes to standard output also
// goes, as JSON and in the same order, to the watch sink (the control socket's watchers). The
// answers to a command (links, station, metrics, result, error) go to its asker: standard output,
// or the answer sink while one is set (a command from the control socket). Safe to call from any
// thread (a message box may be shown on a worker); one line at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <qvelsocketctrl/ServerInfoDlg.h>
#include <qvelsocketctrl/hub_refusal.h>
#include <qvelsocketctrl/hub_statistics.h>
#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/records.h>

#include "apps/qvhub/station/output_buffer.h"

class HostOutput {
 public:
  // Takes one event as a line of JSON (without its newline).
  using LineSink = std::function<void(const std::string& line)>;

  explicit HostOutput(bool json) : json_(json) { stdout_.emplace(); }
  // Events for the watch sink alone, nothing on standard output (the demo's console).
  struct SinkOnly {};
  explicit HostOutput(SinkOnly) : json_(true) {}

  // ---- the station's events ----
  // reason: why nothing could be opened (status 0), else empty; hint: what brings a client's
  // link that is down back, else empty.
  // admission: a server's (admission_report.h), else null.
  void Status(int linkStatus, const std::string& reason = {}, const std::string& hint = {},
              const nlohmann::ordered_json& admission = nullptr);
  // A station the server refused (admission, limits per source).
  void Refused(const HubRefusal& refusal);
  // A notification of the owner window; record for 9034/9035, the lists for 9060.
  void Owner(unsigned msg, const tagQVELCTaskCmdInfo* record, const std::vector<std::string>* guids,
             const std::vector<std::string>* names);
  // A line of the server information dialog, with what it tells of when known.
  void LinkInfo(const std::string& text, const LinkInfoSubject* subject = nullptr);
  void Devices(const std::vector<std::string>& lines);
  void MessageBox(const std::string& caption, const std::string& text);
  // An action of the console (probe, break, release) that the station carries out now as the
  // command line `command`, asked for from the address `from`.
  void ConsoleAction(const std::string& action, const std::string& command,
                     const std::string& from);

  // ---- the answers to a command ----
  void Links(const HubLinkMonitor& links);
  // The answer of the status command: fields after "event" and "ts".
  void Station(const nlohmann::ordered_json& fields);
  void Metrics(const std::string& text);
  // value: the operation's return value, or none for an operation without one.
  void Result(const std::string& command, std::optional<int> value);
  void Error(const std::string& text);

  // Writes what waits for standard output now (the host's loop calls it before it sleeps).
  void Flush() {
    if (stdout_) stdout_->Flush();
  }
  bool Waiting() const { return stdout_ && stdout_->Waiting(); }

  // Set once, before the hub's threads can print.
  void SetWatchSink(LineSink sink);
  // While set, the answers go there instead of standard output (and not to the watchers).
  void SetAnswerSink(LineSink sink);

 private:
  // An event of that name, with its time.
  static nlohmann::ordered_json Event(const char* name);
  void Print(const nlohmann::ordered_json& event);
  void Answer(const nlohmann::ordered_json& event);
  void PrintLocked(const nlohmann::ordered_json& event);
  // json: the event's JSON line; readable: its readable form (only without --json).
  void PrintLineLocked(const std::string& json, const std::string& readable);

  const bool json_;
  std::mutex mutex_;  // one line at a time; guards the sinks
  LineSink watchSink_;
  LineSink answerSink_;
  std::optional<OutputBuffer> stdout_;  // none: events for the watch sink alone
};

// Sends the host's answers to sink while it lives.
class ScopedAnswerSink {
 public:
  ScopedAnswerSink(HostOutput& output, HostOutput::LineSink sink) : output_(output) {
    output_.SetAnswerSink(std::move(sink));
  }
  ~ScopedAnswerSink() { output_.SetAnswerSink(nullptr); }
  ScopedAnswerSink(const ScopedAnswerSink&) = delete;
  ScopedAnswerSink& operator=(const ScopedAnswerSink&) = delete;

 private:
  HostOutput& output_;
};

// The links of a hub as the links event lists them (an array of objects).
nlohmann::ordered_json LinksToJson(const HubLinkMonitor& links);
