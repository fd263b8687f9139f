// StationConsole: what a station host's console shows and does: the station's report with the
// keep-alive in force, the console's own state and, on a client station, which link sends and
// the last failover; its links; its metrics; and its actions, each carried out as the command
// line of standard input it stands for and told as a console event with its asker's address.
// Only on the station's window thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qvelsocketctrl/settings.h>
#include "apps/qvhub/console/console.h"

class StationHost;

class StationConsole : public ConsoleStation {
 public:
  explicit StationConsole(StationHost& host) : host_(host) {}

  // Once a second: the totals for the charts, and a failover seen since the last look.
  void Tick(Console& console);
  // What the role runs with; from each role start.
  void SetKeepAlive(const settings::KeepAliveSettings& keepAlive) { keepAlive_ = keepAlive; }
  // The console's own state for the report: whether actions are on, where it is served and
  // whether over TLS.
  void SetConsoleFacts(bool actions, bool viewsNeedToken, std::string served, bool tls) {
    actions_ = actions;
    viewsNeedToken_ = viewsNeedToken;
    served_ = std::move(served);
    tls_ = tls;
  }

  nlohmann::ordered_json Status() override;
  nlohmann::ordered_json Links() override;
  std::string Metrics() override;
  ConsoleAnswer Act(const ConsoleAction& action) override;
  // Not while a broadcast or probe runs on the paced thread.
  bool MayAct() override;
  // The paced call that an action started has returned with these answers (its result): the
  // action's whole answer, for Console::FinishAction.
  ConsoleAnswer FinishPacedAction(const std::vector<std::string>& answers);

 private:
  // The row of the server information dialog's device list that shows the socket, or -1.
  int DeviceRowOf(int sock);

  StationHost& host_;
  settings::KeepAliveSettings keepAlive_{};
  bool actions_ = false;
  bool viewsNeedToken_ = true;
  std::string served_;
  bool tls_ = false;
  std::uint64_t failoversSeen_ = 0;
  std::int64_t lastFailoverMs_ = 0;  // 0: none seen since the station started
  // An action whose command goes on as a paced call: its command and its answers so far.
  std::string pacedCommand_;
  nlohmann::ordered_json pacedAnswers_;
};
