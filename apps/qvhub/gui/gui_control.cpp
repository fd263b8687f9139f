// The qvhub gui station's control socket.
#include "apps/qvhub/gui/gui_control.h"

#include <cstdio>
#include <optional>

#include <qvelsocketctrl/platform/text.h>
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/event_time.h"
#include "apps/qvhub/common/stored_settings.h"
#include "apps/qvhub/control/control_path.h"
#include "apps/qvhub/station/station_report.h"

// Answers the commands that reach a gui station's control socket. Open makes the socket and routes
// watch lines to it, Attach then lets Qt's loop serve it for a hub, and Execute turns each
// accepted line into output events for the client that asked. Open must come before Attach, which
// does nothing useful with a closed socket.
GuiControl::GuiControl(int role, int set, HostOutput& output)
    : role_(role), set_(set), output_(output), startedMs_(NowMs()) {}

GuiControl::~GuiControl() {
  // The notifier's handler uses control_, and the sink captures this while output_ lives on, so
  // both go before the members do.
  notifier_.reset();
  output_.SetWatchSink(nullptr);
}

int GuiControl::Open() {
  const std::string path = role_ == 1 ? ServerControlPath() : ClientControlPath(set_);
  if (const int status = OpenStationControl(control_, path); status != kExitOk) return status;
  if (!control_.IsOpen()) return kExitOk;
  control_.SetLineHandler([this](ControlServer::ClientId client, const std::string& line) {
    Execute(client, line);
    return ControlServer::LineOutcome::kCarriedOut;
  });
  output_.SetWatchSink([this](const std::string& line) { control_.Broadcast(line); });
  return kExitOk;
}

void GuiControl::Attach(CQVELSocketCtrlWnd* hub) {
  hub_ = hub;
  if (hub == nullptr || !control_.IsOpen()) {
    notifier_.reset();
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(control_.fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { control_.Service(); });
}

bool GuiControl::Execute(ControlServer::ClientId client, const std::string& rawLine) {
  const std::string line = qv::TrimBoth(rawLine);
  if (line.empty() || hub_ == nullptr) return true;
  ScopedAnswerSink answers(
      output_, [this, client](const std::string& event) { control_.Send(client, event); });
  if (const std::optional<std::string> refusal = ControlLineRefusal(rawLine)) {
    output_.Error(*refusal);
    return true;
  }
  if (line != "status" && line != "links" && line != "metrics" && line != "watch") {
    output_.Error(
        "this station runs with an operator window: its control socket takes status, "
        "links, metrics and watch (the rest are the window's buttons)");
    return true;
  }
  StationFacts facts;
  facts.set = set_;
  facts.startedMs = startedMs_;
  facts.control = &control_;
  if (role_ == 1) {
    StoredListeningAddress(&facts.listeningAddress);
    facts.serverPorts = ReadStoredServerPorts();
  } else {
    facts.clientSet = ReadStoredClientSet(set_).values;
    facts.clientLink = ReadStoredClientLink(set_);
  }
  if (line == "status") output_.Station(StationReportOf(*hub_, facts));
  if (line == "links") output_.Links(hub_->GetLinkMonitor());
  if (line == "metrics") output_.Metrics(StationMetricsOf(*hub_, facts));
  if (line == "watch") control_.Watch(client);
  output_.Result(line, std::nullopt);
  return true;
}
