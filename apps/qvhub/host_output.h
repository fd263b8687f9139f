// What a station host prints: one event per line on standard output, as a JSON object (--json)
// or as a readable line, flushed at once.
// Safe to call from any thread (a message box may be shown on a worker); one line at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "links/link_info.h"
#include "protocol/records.h"

class HostOutput {
 public:
  explicit HostOutput(bool json) : json_(json) {}

  // reason: why nothing could be opened (status 0), else empty; hint: what brings a client's
  // link that is down back, else empty.
  void Status(int linkStatus, const std::string& reason = {}, const std::string& hint = {});
  // A notification of the owner window; record for 9034/9035, the lists for 9060.
  void Owner(unsigned msg, const tagQVELCTaskCmdInfo* record, const std::vector<std::string>* guids,
             const std::vector<std::string>* names);
  void LinkInfo(const std::string& text);
  void Devices(const std::vector<std::string>& lines);
  void MessageBox(const std::string& caption, const std::string& text);
  void Links(const std::vector<tagSocketLinkInfo>& links);
  // value: the operation's return value, or none for an operation without one.
  void Result(const std::string& command, std::optional<int> value);
  void Error(const std::string& text);

 private:
  void Write(const nlohmann::ordered_json& event, const std::string& readable);

  const bool json_;
  std::mutex mutex_;  // one line at a time
};
