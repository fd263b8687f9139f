// The control socket's command reader, in process: the input, cut into chunks, goes through the
// control socket's line splitter, and each line is carried out as the control socket carries it
// out, on a real station host of the server role (its commands, a SQLite device database, the
// fast pacing stored), its answers collected instead of sent. Real sockets are what the tests
// test; here the splitting and every command's own reading of its arguments are.
//
// The station has a network of its own (a network namespace with only loopback in it), so that a
// line may make it listen or connect anywhere: nothing outside is reached or clashed with, and a
// connect fails or succeeds at once. After each input it is put back as it began (the server
// role listening on 127.0.0.1, its dialog's list emptied). Where no namespace can be made, the
// station runs in the role that opens no sockets and init lines are passed over.
//
// What must hold, judged apart from the code's own answers:
// - the lines are the input's bytes up to each '\n', less one '\r' before it; they hold no
//   '\n'; joined with their ends put back, and followed by what is still waiting, they are the
//   input;
// - a line that is blank gets no answer, any other at least one; every answer is one JSON object
//   on one line with an "event" that is an answer's (links, station, metrics, result, error),
//   the last a result of the line's command word or an error;
// - a line that is not blank and holds a control character (C0 but tab, DEL, C1) is refused
//   with one error and nothing of it is carried out;
// - "quit" (alone on its line) ends the reading, answered with its result first; nothing after
//   it is carried out; no line takes long (libFuzzer's time-out).
//
// Input: [cuts byte: 1 + value % 4 chunk sizes follow][size bytes: 1 + value each][stream]; the
// stream is cut into chunks of those sizes, in turn.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/settings.h>
#include "apps/qvhub/control/control_server.h"
#include "apps/qvhub/control/line_reader.h"
#include "apps/qvhub/station/station_host.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"

namespace {

constexpr const char* kListeningAddress = "127.0.0.1";
constexpr int kClearButton = 25105;  // the server information dialog's "Clear the list"
constexpr ControlServer::ClientId kAsker = 1;

bool WriteText(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A network namespace of the process's own, its loopback up. Root needs only the network one; a
// user without the right makes a user namespace first (possible while one thread runs).
bool OwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// The settings the station starts from: where it listens, a client set whose servers refuse at
// once (nothing listens there), and the fast pacing, so that no command sleeps.
void StoreSettings() {
  FUZZ_CHECK(settings::WriteServerSettings({kListeningAddress}) == ERROR_SUCCESS);
  settings::ClientSettings client;
  client.serverIp = "127.0.0.2";
  client.backServerIp = "127.0.0.3";
  client.clientIp = "127.0.0.4";
  client.clientName = "fuzz station";
  FUZZ_CHECK(settings::WriteClientSettings(1, client) == ERROR_SUCCESS);
  const std::optional<settings::PacingSettings> fast = settings::PacingProfileNamed("fast");
  FUZZ_CHECK(fast);
  FUZZ_CHECK(settings::WritePacingSettings(*fast) == ERROR_SUCCESS);
}

StationHost* station = nullptr;
// Without a network of its own the station runs in the role that opens no sockets, and no line
// may start another (init lines are not carried out): the addresses are the machine's.
bool ownNetwork = false;

// The role every input starts in.
void InitRole() {
  if (ownNetwork) {
    FUZZ_CHECK(station->Init(1, 0) == LINKSTATUS_ALL);
  } else {
    station->Init(2, 0);
  }
}

void StartStation() {
  FuzzHome();
  // The registry is not what is fuzzed here: in memory, it is read many times faster.
  qv::UseInMemoryRegistryStoreForTesting();
  StoreSettings();
  // A file where the trace folder would be: the trace lines are lost (named once on standard
  // error) instead of growing files for the whole run.
  const std::string traces = FuzzHome() + "/logs";
  const int blocker = ::open(traces.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  FUZZ_CHECK(blocker >= 0);
  ::close(blocker);
  // The station's events that are not answers (status, link lines, message boxes) would fill the
  // log; libFuzzer writes to standard error.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(null >= 0 && ::dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
  ::close(null);

  station = new StationHost(StationHostMode{.json = true});
  AddStationCommands(*station);  // the monitoring commands with them, as qvhub server has
  DBsSetNode node;
  node.strDatabase = FuzzHome() + "/devices.db";
  FUZZ_CHECK(station->Create(node));
  InitRole();
  // The station took the stop signals for its own loop, which this program does not run: they
  // go back to libFuzzer on this thread (the hub's threads keep them blocked).
  sigset_t stops;
  sigemptyset(&stops);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(number, SIG_DFL);
    sigaddset(&stops, number);
  }
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

// Back to where every input starts; moved: a line may have changed the role, where it listens
// or what is stored.
void ResetStation(bool moved) {
  const bool role = ownNetwork
                        ? station->Role() == 1 && station->Hub().GetLinkStatus() == LINKSTATUS_ALL
                        : station->Role() == 2;
  if (moved || !role) {
    StoreSettings();
    station->Hub().ReleaseLocalSocket(0);
    qv::PumpPendingMessages();
    InitRole();
  }
  station->Hub().ServerInfoDlg().ClickButton(kClearButton);
  qv::PumpPendingMessages();
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && Blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && Blank(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string_view FirstWord(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !Blank(text[end]))
    ++end;
  return text.substr(0, end);
}

// The line that the input holds at offset, by its own reading: up to the next '\n', less one
// '\r' before it. *next is where the line after it begins.
std::optional<std::string_view> LineAt(std::string_view input, std::size_t offset,
                                       std::size_t* next) {
  const std::size_t end = input.find('\n', offset);
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t length = end - offset;
  if (length > 0 && input[end - 1] == '\r') --length;
  *next = end + 1;
  return input.substr(offset, length);
}

// A control character by the property's own reading: C0 but tab, DEL, or C1 in UTF-8.
bool HoldsControlCharacter(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < line.size()) {
      const auto next = static_cast<unsigned char>(line[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The answers to one line, as the property asks of them.
void CheckAnswers(const std::string& line, const std::vector<std::string>& answers) {
  const std::string_view command = Trimmed(line);
  if (command.empty()) {
    FUZZ_CHECK(answers.empty());
    return;
  }
  FUZZ_CHECK(!answers.empty());
  if (HoldsControlCharacter(line)) {
    FUZZ_CHECK(answers.size() == 1);
    const nlohmann::json event = nlohmann::json::parse(answers.front(), nullptr, false);
    FUZZ_CHECK(event.is_object() && event.value("event", "") == "error");
    return;
  }
  std::string lastEvent;
  std::string lastCommand;
  for (const std::string& answer : answers) {
    FUZZ_CHECK(answer.find('\n') == std::string::npos);
    const nlohmann::json event = nlohmann::json::parse(answer, nullptr, false);
    FUZZ_CHECK(!event.is_discarded() && event.is_object());
    FUZZ_CHECK(event.contains("event") && event["event"].is_string());
    lastEvent = event["event"].get<std::string>();
    FUZZ_CHECK(lastEvent == "links" || lastEvent == "station" || lastEvent == "metrics" ||
               lastEvent == "result" || lastEvent == "error");
    lastCommand.clear();
    if (lastEvent == "result") {
      FUZZ_CHECK(event.contains("command") && event["command"].is_string());
      lastCommand = event["command"].get<std::string>();
    }
  }
  FUZZ_CHECK(lastEvent == "result" || lastEvent == "error");
  if (lastEvent == "result") FUZZ_CHECK(lastCommand == FirstWord(command));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ownNetwork = OwnNetwork();
  if (!ownNetwork) {
    std::fprintf(stderr,
                 "control_fuzz: no network namespace of its own (%s; root, or unprivileged user "
                 "namespaces, allow one): the station opens no sockets and init lines are not "
                 "carried out\n",
                 std::strerror(errno));
  }
  StartStation();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cuts = 1 + data[0] % 4;
  if (size < 1 + cuts) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < cuts; ++i)
    sizes.push_back(1 + std::size_t{data[1 + i]});
  const std::string_view input(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

  LineReader reader = ControlServer::NewLineReader();
  std::size_t appended = 0;    // bytes of the input given to the reader
  std::size_t lineBegins = 0;  // where, by the input's own reading, the next line begins
  std::string rebuilt;         // the lines with their ends put back
  bool reading = true;
  bool moved = false;  // a line that may have moved the station was carried out
  for (std::size_t chunk = 0; reading && appended < input.size(); ++chunk) {
    const std::size_t length = std::min(sizes[chunk % cuts], input.size() - appended);
    reader.Append(input.substr(appended, length));
    appended += length;
    while (reading) {
      const std::optional<std::string> line = reader.Next();
      std::size_t next = 0;
      const std::optional<std::string_view> expected =
          LineAt(input.substr(0, appended), lineBegins, &next);
      FUZZ_CHECK(line.has_value() == expected.has_value());
      if (!line) break;
      FUZZ_CHECK(*line == *expected);
      FUZZ_CHECK(line->find('\n') == std::string::npos);
      // Its end put back: the '\n', and the '\r' before it that was dropped.
      const bool droppedReturn = next - lineBegins == line->size() + 2;
      FUZZ_CHECK(droppedReturn || next - lineBegins == line->size() + 1);
      rebuilt += *line + (droppedReturn ? "\r\n" : "\n");
      lineBegins = next;

      const bool refused = !Trimmed(*line).empty() && HoldsControlCharacter(*line);
      const std::string_view word = refused ? std::string_view() : FirstWord(Trimmed(*line));
      if (!ownNetwork && word == "init") continue;
      moved = moved || word == "init" || word == "setlocalip" || word == "setclient" ||
              word == "release";
      std::vector<std::string> answers;
      const auto collect = [&answers](const std::string& answer) { answers.push_back(answer); };
      const bool going = station->ExecuteAnswering(kAsker, *line, collect);
      // A paced call (a probe, a broadcast) answers when it has returned, before the next line.
      station->AwaitPacedCall(collect);
      CheckAnswers(*line, answers);
      const bool quit = !refused && Trimmed(*line) == "quit";
      FUZZ_CHECK(going == !quit);
      if (quit) reading = false;  // nothing after it is carried out
    }
    // The control socket closes a client whose line grows past the bound.
    if (reading && reader.BegunLineOverBound()) reading = false;
  }
  // Every byte given is a line handed out or still waiting.
  FUZZ_CHECK(rebuilt + std::string(reader.Waiting()) == input.substr(0, appended));
  FUZZ_CHECK(reader.Waiting().find('\n') == std::string_view::npos || !reading);

  ResetStation(moved);
  return 0;
}
