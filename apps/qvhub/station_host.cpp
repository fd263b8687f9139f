// The station host's hub, its loop over standard input and the message queue, and its commands.
#include "station_host.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/text.h"

namespace {

constexpr std::size_t kMaxLineBytes = 1 << 20;

}  // namespace

StationHost::StationHost(bool json) : output_(json), owner_(output_) {
  // A reader of our output that goes away must not end the program in the middle of a stop.
  std::signal(SIGPIPE, SIG_IGN);
  owner_.CreateEx();
  previousSink_ = ns_QVCommCtrl::SetMessageBoxSink([this](const auto& request) {
    output_.MessageBox(request.caption, request.text);
    return IDOK;
  });
}

StationHost::~StationHost() {
  hub_.reset();
  ns_QVCommCtrl::SetMessageBoxSink(std::move(previousSink_));
}

bool StationHost::Create(const DBsSetNode& node) {
  hub_ = std::make_unique<CQVELSocketCtrlWnd>();
  hub_->SetDBSetParam(node, DBsSetNode{});
  if (!hub_->Create(&owner_)) {
    hub_.reset();
    return false;
  }
  CServerInfoDlg& dialog = hub_->ServerInfoDlg();
  dialog.onLinkInfoAdded = [this](const std::string& line) { output_.LinkInfo(line); };
  dialog.onDeviceListRefreshed = [this](const std::vector<std::string>& lines) {
    output_.Devices(lines);
  };
  return true;
}

QVELC_SOCKET_LINKSTATUS StationHost::Init(int role, int set) {
  const QVELC_SOCKET_LINKSTATUS status = hub_->InitLocalSocket(role, set);
  output_.Status(status);
  return status;
}

// Adding a word a second time replaces its command.
void StationHost::AddCommand(const std::string& word, Command command) {
  commands_[word] = std::move(command);
}

bool StationHost::Execute(const std::string& rawLine) {
  const std::string line = TrimBoth(rawLine);
  if (line.empty()) return true;
  std::size_t wordEnd = 0;
  while (wordEnd < line.size() && !IsBlank(line[wordEnd]))
    ++wordEnd;
  const std::string word = line.substr(0, wordEnd);
  const std::string args = TrimBoth(std::string_view(line).substr(wordEnd));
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

int StationHost::Run() {
  const int queueFd = MessageQueueFd();
  std::string pending;  // input read but not yet a whole line
  bool skippingLongLine = false;
  bool running = true;
  while (running) {
    // Events and notifications first, as an operator's thread handles them between actions.
    PumpPendingMessages();
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {queueFd, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    const bool ended = got <= 0;
    if (!ended) pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (skippingLongLine) {
        skippingLongLine = false;  // the rest of a line already refused
        continue;
      }
      running = Execute(line);
      PumpPendingMessages();
    }
    if (pending.size() > kMaxLineBytes) {
      // No command is this long: refuse it once and drop it up to its end.
      if (!skippingLongLine) output_.Error("a line longer than 1 MiB was ignored");
      skippingLongLine = true;
      pending.clear();
    }
    if (ended) {
      // The end of input is a quit; a last line without its newline still counts.
      if (running && !pending.empty() && !skippingLongLine) Execute(pending);
      running = false;
    }
  }
  hub_.reset();  // the hub's orderly stop
  return 0;
}
