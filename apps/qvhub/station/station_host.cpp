// The station host's hub, its loop over standard input, the message queue, the signals and the
// service manager's tick, and its commands.
#include "apps/qvhub/station/station_host.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/tls_settings.h>
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/console_settings.h"
#include "apps/qvhub/common/event_time.h"
#include "apps/qvhub/common/stored_settings.h"
#include "apps/qvhub/console/console_tls.h"
#include "apps/qvhub/console/console_token.h"
#include "apps/qvhub/station/admission_report.h"
#include "apps/qvhub/station/link_hint.h"
#include "apps/qvhub/station/role_failure.h"
#include "apps/qvhub/station/station_report.h"

namespace {

constexpr std::size_t kMaxLineBytes = 1 << 20;
// How often the status is looked at, for the service manager and a client's link changes (the
// watchdog may ask for more).
constexpr std::chrono::milliseconds kStatusTick{1000};
// How often a client station looks at its links for its status events.
constexpr std::chrono::milliseconds kLinkLook{250};
// How often the console's charts take a sample.
constexpr std::chrono::milliseconds kConsoleTick{1000};

// A periodic timer on the loop's poll set; -1 when none is needed or it cannot be made.
int PeriodicTimer(std::chrono::milliseconds period) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return -1;
  itimerspec timing{};
  timing.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
  timing.it_interval.tv_nsec = static_cast<long>(period.count() % 1000) * 1000000L;
  timing.it_value = timing.it_interval;
  if (::timerfd_settime(fd, 0, &timing, nullptr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The station's certificate and key for the console over TLS (qvhub config tls); false with
// *message when they cannot serve.
bool LoadStationConsoleTls(const std::string& place, std::optional<HttpTls>* tls,
                           std::string* message) {
  const settings::TlsSettings stored = settings::ReadTlsSettings(nullptr);
  std::string error;
  *tls = LoadConsoleTls(stored.certificate, stored.privateKey, &error);
  if (!*tls) {
    *message = fmt::format("cannot serve the console on {} over TLS: {}", place, error);
    return false;
  }
  return true;
}

// What a browser would refuse the console's certificate for, said once at the start.
void WarnOfConsoleCertificate(const HttpTls& tls, const std::string& address, int port) {
  const settings::TlsSettings stored = settings::ReadTlsSettings(nullptr);
  const std::optional<ConsoleCertificateFacts> facts =
      ConsoleCertificateFactsOf(tls.certificatePem, address);
  if (!facts) return;
  if (facts->notAfter <= NowMs() / 1000) {
    Report(0, fmt::format("the console's certificate {} has expired: browsers refuse it (qvhub "
                          "tls issue makes a new one)",
                          stored.certificate));
  }
  if (!facts->namesAddress && address != "0.0.0.0") {
    Report(0, fmt::format("the console's certificate {} does not name {}: a browser that opens "
                          "https://{}:{}/ refuses it (qvhub tls issue NAME --ip {})",
                          stored.certificate, address, address, port, address));
  }
}

}  // namespace

StationHost::StationHost(StationHostMode mode)
    : mode_(mode),
      output_(mode.json),
      owner_(output_),
      startedMs_(NowMs()),
      input_(kMaxLineBytes, LineReader::CarriageReturn::kKept) {
  // A reader of our output that goes away must not end the program in the middle of a stop.
  std::signal(SIGPIPE, SIG_IGN);
  owner_.CreateEx();
  previousSink_ = ns_QVCommCtrl::SetMessageBoxSink([this](const auto& request) {
    output_.MessageBox(request.caption, request.text);
    return IDOK;
  });
}

StationHost::~StationHost() {
  StopHttp();
  if (paced_.Running()) paced_.Finish();  // the hub's call ends before the hub does
  hub_.reset();
  output_.SetWatchSink(nullptr);
  ns_QVCommCtrl::SetMessageBoxSink(std::move(previousSink_));
}

int StationHost::OpenControl(const std::string& path) {
  auto control = std::make_unique<ControlServer>();
  if (const int status = OpenStationControl(*control, path); status != kExitOk) return status;
  if (!control->IsOpen()) {
    // No socket, but the home's lock is held for as long as the station runs.
    controlLock_ = std::move(control);
    return kExitOk;
  }
  control_ = std::move(control);
  control_->SetLineHandler([this](ControlServer::ClientId client, const std::string& line) {
    return ExecuteFromControl(client, line);
  });
  return kExitOk;
}

void StationHost::ConnectWatchers() {
  ControlServer* watchers = control_.get();
  Console* console = console_.get();
  if (watchers == nullptr && console == nullptr) return;
  output_.SetWatchSink([watchers, console](const std::string& line) {
    if (watchers != nullptr) watchers->Broadcast(line);
    if (console != nullptr) console->AddEvent(line);
  });
}

int StationHost::ServeHttp() {
  ConsoleSettings stored;
  if (const LSTATUS status = ReadConsoleSettings(&stored); status != ERROR_SUCCESS) {
    return Report(kExitFailure, "cannot read the console's settings (qvhub config http): " +
                                    settings::StatusText(status));
  }
  const std::string& place = !mode_.http.empty() ? mode_.http : stored.listen;
  ConsoleOptions options;
  if (!place.empty() && !SplitConsoleAddress(place, &options.address, &options.port)) {
    return Report(kExitUsage, "the console's place is not ADDR:PORT or PORT: " + place);
  }
  std::string metricsAddress;
  int metricsPort = 0;
  if (!mode_.metrics.empty() && !SplitAddressPort(mode_.metrics, &metricsAddress, &metricsPort)) {
    return Report(kExitUsage, "--metrics takes ADDR:PORT, not '" + mode_.metrics + "'");
  }
  if (!place.empty()) {
    // On loopback only this machine's users reach the views; elsewhere the operator decides.
    options.viewsNeedToken = stored.viewsNeedToken && !IsLoopbackAddress(options.address);
    if (!stored.tokenFile.empty()) {
      std::string error;
      if (!ReadTokenFile(stored.tokenFile, &options.token, &error)) {
        // The views still serve; the operator hears why the actions are off.
        Report(0, error + "; the console's actions are off");
      }
    }
    std::string message;
    if (stored.tls && !LoadStationConsoleTls(place, &options.tls, &message)) {
      return Report(kExitFailure, message);
    }
    auto console = std::make_unique<Console>(options);
    if (!console->Start(&message)) return Report(kExitFailure, message);
    if (options.tls) WarnOfConsoleCertificate(*options.tls, options.address, console->port());
    consoleStation_.SetConsoleFacts(!options.token.empty(), options.viewsNeedToken,
                                    fmt::format("{}:{}", options.address, console->port()),
                                    options.tls.has_value());
    console_ = std::move(console);
  }
  const bool shared = console_ && metricsAddress == options.address && metricsPort == options.port;
  if (!mode_.metrics.empty() && !shared) {
    ConsoleOptions metricsOnly;
    metricsOnly.address = metricsAddress;
    metricsOnly.port = metricsPort;
    metricsOnly.page = false;
    auto metrics = std::make_unique<Console>(metricsOnly);
    std::string message;
    if (!metrics->Start(&message)) return Report(kExitFailure, message);
    metricsConsole_ = std::move(metrics);
  }
  return kExitOk;
}

void StationHost::StopHttp() {
  // First: a request waiting for the station is dropped, and nothing asks it any more.
  if (console_) console_->Stop();
  if (metricsConsole_) metricsConsole_->Stop();
}

int StationHost::OpenWatching(const std::string& controlPath) {
  if (const int status = OpenControl(controlPath); status != kExitOk) return status;
  if (const int status = ServeHttp(); status != kExitOk) return status;
  ConnectWatchers();
  return kExitOk;
}

namespace {

// The commands that only look at the station: answered even while a paced call runs.
bool OnlyLooks(const std::string& line) {
  const std::string command = qv::TrimBoth(line);
  const std::string word = command.substr(0, command.find_first_of(" \t"));
  return word == "status" || word == "links" || word == "metrics" || word == "watch";
}

}  // namespace

ControlServer::LineOutcome StationHost::ExecuteFromControl(ControlServer::ClientId client,
                                                           const std::string& line) {
  // While a paced call runs, its asker's answers come in order after its result, and no other
  // command may change what the call works on.
  if (paced_.Running() && (pacedAsker_ == client || !OnlyLooks(line))) {
    return ControlServer::LineOutcome::kHeld;
  }
  const bool going = ExecuteAnswering(
      client, line, [this, client](const std::string& event) { control_->Send(client, event); });
  return going ? ControlServer::LineOutcome::kCarriedOut : ControlServer::LineOutcome::kStop;
}

bool StationHost::ExecuteAnswering(ControlServer::ClientId client, const std::string& line,
                                   HostOutput::LineSink answers) {
  bool going = true;
  {
    ScopedAnswerSink answering(output_, std::move(answers));
    if (const std::optional<std::string> refusal = ControlLineRefusal(line)) {
      output_.Error(*refusal);
      return true;
    }
    asker_ = client;
    going = Execute(line);
    asker_.reset();
    if (!going) output_.Result("quit", std::nullopt);
  }
  if (going) qv::PumpPendingMessages();
  return going;
}

void StationHost::RunPaced(const std::string& word, PacedCall::Call call) {
  if (role_ != 1 || !paced_.Available() || paced_.Running()) {
    output_.Result(word, call());
    return;
  }
  pacedWord_ = word;
  pacedAsker_ = asker_;
  pacedForConsole_ = consoleAsking_;
  paced_.Start(std::move(call));
}

void StationHost::AwaitPacedCall(HostOutput::LineSink answers) {
  if (!paced_.Running()) return;
  const std::optional<int> value = paced_.Finish();
  pacedAsker_.reset();
  ScopedAnswerSink answering(output_, std::move(answers));
  output_.Result(pacedWord_, value);
}

bool StationHost::FinishPacedCall() {
  const std::optional<int> value = paced_.Finish();
  const std::optional<ControlServer::ClientId> asker = pacedAsker_;
  pacedAsker_.reset();
  if (std::exchange(pacedForConsole_, false) && console_) {
    // The console's action is answered once carried out, its result among its answers.
    std::vector<std::string> answers;
    {
      ScopedAnswerSink answering(
          output_, [&answers](const std::string& event) { answers.push_back(event); });
      output_.Result(pacedWord_, value);
    }
    console_->FinishAction(consoleStation_.FinishPacedAction(answers));
  } else if (asker && control_) {
    const ControlServer::ClientId client = *asker;
    ScopedAnswerSink answering(
        output_, [this, client](const std::string& event) { control_->Send(client, event); });
    output_.Result(pacedWord_, value);
  } else {
    output_.Result(pacedWord_, value);
  }
  qv::PumpPendingMessages();
  if (quitAfterPacedCall_) return false;
  if (control_ && !control_->CarryOutHeld()) return false;
  if (console_) console_->Serve(consoleStation_);  // the actions that waited
  return TakeInput();
}

std::vector<std::string> StationHost::ExecuteCollecting(const std::string& line) {
  std::vector<std::string> answers;
  {
    ScopedAnswerSink answering(output_,
                               [&answers](const std::string& event) { answers.push_back(event); });
    consoleAsking_ = true;
    Execute(line);
    consoleAsking_ = false;
  }
  qv::PumpPendingMessages();
  return answers;
}

bool StationHost::WatchFromAsker() {
  return asker_ && control_ && control_->Watch(*asker_);
}

void StationHost::LookAtLinks() {
  if (role_ != 0 || !hub_) return;
  const QVELC_SOCKET_LINKSTATUS now = hub_->GetLinkStatus();
  if (now == shownLinkStatus_) return;
  shownLinkStatus_ = now;
  // With what brings a link that is down back.
  output_.Status(now, {}, ClientLinkHint(now));
}

StationFacts StationHost::Facts() const {
  StationFacts facts;
  facts.set = set_;
  facts.listeningAddress = listeningAddress_;
  facts.serverPorts = serverPorts_;
  facts.clientSet = clientSet_;
  facts.clientLink = clientLink_;
  facts.startedMs = startedMs_;
  facts.control = control_.get();
  facts.notificationsDropped = notifier_.Dropped();
  return facts;
}

nlohmann::ordered_json StationHost::StationReport() {
  return StationReportOf(*hub_, Facts());
}

std::string StationHost::RenderMetrics() {
  return StationMetricsOf(*hub_, Facts());
}

bool StationHost::Create(const DBsSetNode& node) {
  hub_ = std::make_unique<CQVELSocketCtrlWnd>();
  hub_->SetDBSetParam(node, DBsSetNode{});
  if (!hub_->Create(&owner_)) {
    hub_.reset();
    return false;
  }
  hub_->SetRefusalListener([this](const HubRefusal& refusal) {
    output_.Refused(refusal);
    const std::string line = refusalNotes_.LineFor(refusal, NowMs());
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  });
  CServerInfoDlg& dialog = hub_->ServerInfoDlg();
  dialog.onLinkInfoAdded = [this](const std::string& line) { output_.LinkInfo(line); };
  dialog.onLinkEvent = [this](const std::string& line, const LinkInfoSubject& subject) {
    output_.LinkInfo(line, &subject);
  };
  dialog.onDeviceListRefreshed = [this](const std::vector<std::string>& lines) {
    output_.Devices(lines);
  };
  return true;
}

QVELC_SOCKET_LINKSTATUS StationHost::Init(int role, int set) {
  const QVELC_SOCKET_LINKSTATUS status = hub_->InitLocalSocket(role, set);
  role_ = role;
  set_ = set;
  status_ = status;
  settings::ReadReport keepAliveReport;
  consoleStation_.SetKeepAlive(settings::ReadKeepAliveSettings(&keepAliveReport));
  failure_.clear();
  listeningAddress_.clear();
  serverPorts_ = {};
  clientSet_ = {};
  clientLink_ = {};
  if (role == 1) {
    StoredListeningAddress(&listeningAddress_);
    serverPorts_ = ReadStoredServerPorts();
  }
  if (role == 0) {
    clientSet_ = ReadStoredClientSet(set).values;
    clientLink_ = ReadStoredClientLink(set);
  }
  if (status == LINKSTATUS_NONE) {
    if (role == 1) {
      failure_ = ServerFailureReason(listeningAddress_, serverPorts_);
    } else if (role == 0) {
      failure_ = ClientFailureReason(set);
    } else {
      failure_ = fmt::format("role {} opens no sockets", role);
    }
  }
  output_.Status(status, failure_, role == 0 ? ClientLinkHint(status) : std::string(),
                 role == 1 && status != LINKSTATUS_NONE ? AdmissionReportOf(hub_->GetStatistics())
                                                        : nlohmann::ordered_json());
  shownLinkStatus_ = status;
  shownStatus_ = StatusSummary(status);
  if (!ready_ && status != LINKSTATUS_NONE) {
    notifier_.Ready(shownStatus_);
    ready_ = true;
  } else {
    notifier_.Status(shownStatus_);
  }
  return status;
}

std::string StationHost::StatusSummary(QVELC_SOCKET_LINKSTATUS status) const {
  if (status == LINKSTATUS_NONE) return failure_.empty() ? "nothing linked" : failure_;
  if (role_ == 1) {
    const std::size_t stations = hub_->LinkInfoSnapshot().size();
    return fmt::format("listening on {}, {} station{} linked",
                       ListeningText(listeningAddress_, serverPorts_), stations,
                       stations == 1 ? "" : "s");
  }
  switch (status) {
    case LINKSTATUS_ALL:
      return "linked to the main and the backup server";
    case LINKSTATUS_MAIN:
      return "linked to the main server only";
    case LINKSTATUS_BACK:
      return "linked to the backup server only";
    default:
      return "nothing linked";
  }
}

void StationHost::AddCommand(const std::string& word, Command command) {
  commands_[word] = std::move(command);
}

bool StationHost::Execute(const std::string& rawLine) {
  const std::string line = qv::TrimBoth(rawLine);
  if (line.empty()) return true;
  std::size_t wordEnd = 0;
  while (wordEnd < line.size() && !qv::IsBlank(line[wordEnd]))
    ++wordEnd;
  const std::string word = line.substr(0, wordEnd);
  const std::string args = qv::TrimBoth(std::string_view(line).substr(wordEnd));
  if (word == "quit") {
    if (args.empty()) return false;
    output_.Error("quit takes no arguments");
    return true;
  }
  const auto found = commands_.find(word);
  if (found == commands_.end()) {
    std::string known;
    for (const auto& entry : commands_)
      known += entry.first + ", ";
    const std::string shown = word.size() > 40 ? word.substr(0, 40) + "..." : word;
    output_.Error("unknown command '" + shown + "' (commands: " + known + "quit)");
    return true;
  }
  found->second(args);
  return true;
}

bool StationHost::ReadInput() {
  char buffer[4096];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) {
    inputEnded_ = true;
  } else {
    input_.Append(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  return TakeInput();
}

bool StationHost::TakeInput() {
  while (!paced_.Running()) {
    const std::optional<std::string> line = input_.Next();
    if (!line) break;
    if (skippingLongLine_) {
      skippingLongLine_ = false;  // the rest of a line already refused
      continue;
    }
    if (!Execute(*line)) return false;
    qv::PumpPendingMessages();
  }
  if (paced_.Running()) return true;  // the rest waits for the paced call's end
  if (input_.BegunLineOverBound()) {
    // No command is this long: refuse it once and drop it up to its end.
    if (!skippingLongLine_) output_.Error("a line longer than 1 MiB was ignored");
    skippingLongLine_ = true;
    input_.DropBegunLine();
  }
  if (inputEnded_) {
    // The end of input is a quit; a last line without its newline still counts.
    const std::string last = input_.TakeWaiting();
    if (!last.empty() && !skippingLongLine_) Execute(last);
    quitAfterPacedCall_ = paced_.Running();
    return quitAfterPacedCall_;
  }
  return true;
}

bool StationHost::HandleSignals() {
  for (const int number : signals_.Take()) {
    if (number != SIGHUP) return false;
    RestartRole();
    // A service whose role cannot start again ends; the manager decides what comes next.
    if (mode_.service && status_ == LINKSTATUS_NONE) return false;
  }
  return true;
}

void StationHost::RestartRole() {
  if (role_ < 0) return;
  notifier_.Reloading();
  hub_->ReleaseLocalSocket(0);  // every link of the role
  qv::PumpPendingMessages();    // the closes are reported before the new status
  ready_ = false;               // the manager waits for READY=1 again after RELOADING=1
  Init(role_, set_);
}

void StationHost::Tick() {
  if (notifier_.WatchdogInterval().count() > 0) notifier_.WatchdogPing();
  notifier_.Retry();
  if (role_ < 0 || status_ == LINKSTATUS_NONE) return;
  const std::string summary = StatusSummary(hub_->GetLinkStatus());
  if (summary == shownStatus_) return;
  shownStatus_ = summary;
  notifier_.Status(summary);
}

int StationHost::Stop(int status) {
  // A role that could not start keeps its reason as the last status line.
  notifier_.Stopping(status != kExitOk && !failure_.empty() ? failure_ : "stopping");
  StopHttp();                             // at once, whatever the browsers are doing
  if (paced_.Running()) paced_.Finish();  // the hub's call ends before the hub does
  hub_.reset();                           // the hub's orderly stop
  output_.Flush();                        // every event before the last word on standard error
  if (status != kExitOk) return Report(status, failure_);
  return status;
}

int StationHost::WaitForWork(pollfd* watched, int count) {
  // The events printed are written once the loop has nothing else to do.
  if (output_.Waiting()) {
    const timespec now{0, 0};
    const int ready = ::ppoll(watched, static_cast<nfds_t>(count), &now, signals_.WaitMask());
    if (ready != 0) return ready;
    output_.Flush();
  }
  return ::ppoll(watched, static_cast<nfds_t>(count), nullptr, signals_.WaitMask());
}

int StationHost::Run() {
  if (mode_.service && status_ == LINKSTATUS_NONE) return Stop(kExitFailure);
  const int queueFd = qv::MessageQueueFd();
  std::chrono::milliseconds tick = kStatusTick;
  if (const auto watchdog = notifier_.WatchdogInterval(); watchdog.count() > 0) {
    tick = std::min(tick, watchdog);
  }
  const int timerFd = std::getenv("NOTIFY_SOCKET") != nullptr ? PeriodicTimer(tick) : -1;
  const int linkLookFd = PeriodicTimer(kLinkLook);
  const int consoleTickFd = console_ ? PeriodicTimer(kConsoleTick) : -1;
  if (console_) consoleStation_.Tick(*console_);  // the charts begin at the start
  enum {
    kQueue,
    kSignals,
    kTimer,
    kInput,
    kControl,
    kConsole,
    kMetrics,
    kLinkLook,
    kConsoleTick,
    kPaced,
    kWatched
  };
  pollfd watched[kWatched] = {{queueFd, POLLIN, 0},
                              {signals_.fd(), POLLIN, 0},
                              {timerFd, POLLIN, 0},
                              {mode_.service ? -1 : STDIN_FILENO, POLLIN, 0},
                              {control_ ? control_->fd() : -1, POLLIN, 0},
                              {console_ ? console_->fd() : -1, POLLIN, 0},
                              {metricsConsole_ ? metricsConsole_->fd() : -1, POLLIN, 0},
                              {linkLookFd, POLLIN, 0},
                              {consoleTickFd, POLLIN, 0},
                              {-1, POLLIN, 0}};
  bool running = true;
  while (running) {
    // Events and notifications first, as an operator's thread handles them between actions.
    qv::PumpPendingMessages();
    // While a paced call runs, standard input and the signals wait for its end (the stop, or a
    // restart of the role, cannot come in the middle of the hub's call).
    const bool pacing = paced_.Running();
    watched[kSignals].fd = pacing ? -1 : signals_.fd();
    watched[kInput].fd = mode_.service || pacing || inputEnded_ ? -1 : STDIN_FILENO;
    watched[kPaced].fd = pacing ? paced_.fd() : -1;
    if (WaitForWork(watched, kWatched) < 0) {
      if (errno == EINTR) continue;  // the handler has written its byte: seen next time round
      break;
    }
    if (watched[kSignals].revents & POLLIN) running = HandleSignals();
    if (running && (watched[kTimer].revents & POLLIN)) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] const ssize_t n = ::read(timerFd, &expirations, sizeof expirations);
      Tick();
    }
    if (running && (watched[kInput].revents & (POLLIN | POLLHUP | POLLERR))) {
      running = ReadInput();
    }
    if (running && (watched[kControl].revents & POLLIN)) running = control_->Service();
    if (running && (watched[kConsole].revents & POLLIN)) console_->Serve(consoleStation_);
    if (running && (watched[kMetrics].revents & POLLIN)) metricsConsole_->Serve(consoleStation_);
    if (running && (watched[kConsoleTick].revents & POLLIN)) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] const ssize_t n = ::read(consoleTickFd, &expirations, sizeof expirations);
      consoleStation_.Tick(*console_);
    }
    if (running && (watched[kLinkLook].revents & POLLIN)) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] const ssize_t n = ::read(linkLookFd, &expirations, sizeof expirations);
      LookAtLinks();
    }
    if (running && (watched[kPaced].revents & POLLIN)) running = FinishPacedCall();
  }
  if (timerFd >= 0) ::close(timerFd);
  if (linkLookFd >= 0) ::close(linkLookFd);
  if (consoleTickFd >= 0) ::close(consoleTickFd);
  const bool failed = mode_.service && status_ == LINKSTATUS_NONE;
  return Stop(failed ? kExitFailure : kExitOk);
}
