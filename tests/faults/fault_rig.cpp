// The fault-injection rig.
#include "tests/faults/fault_rig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/text.h>

namespace faulttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs qvhub processes for the tests: a host works over a temporary home folder, its output lines
// become JSON events in a growing list, and a wait is a search of that list that reads more output
// as needed. A test takes a Mark, sends a command, then searches from the mark, so that older
// events cannot satisfy the wait. StartServer and StartClient run admin commands on the home
// before they start the host and wait for its status event. The other helpers read /proc figures
// and trace files, and build the GUIDs and record texts by which tests know their own records.
HostHome::HostHome() {
  char pattern[] = "/tmp/qvhub-faults-XXXXXX";
  const char* dir = mkdtemp(pattern);
  path_ = dir != nullptr ? dir : "";
  EXPECT_FALSE(path_.empty()) << "cannot make a temporary home";
}

HostHome::~HostHome() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool Admin(const std::vector<std::string>& args) {
  const auto [status, errors] = servertest::RunHost(args);
  std::string line;
  for (const std::string& arg : args)
    line += " " + arg;
  EXPECT_EQ(status, 0) << "qvhub" << line << ": " << errors;
  return status == 0;
}

// Covers a test that leaves early, for instance on a failed ASSERT. After Quit or Kill stopped_ is
// set and nothing is sent again.
Host::~Host() {
  if (!stopped_ && pid() > 0) Quit(10s);
}

// A Host can be started again after it has stopped. The event list starts empty then, so marks and
// indexes from the earlier run no longer hold.
bool Host::Start(const std::vector<std::string>& args) {
  stopped_ = false;
  events_.clear();
  return process_.Start(args);
}

void Host::Keep(const std::string& line) {
  json event = json::parse(line, nullptr, false);
  // Matchers call value() on the events, which throws on anything but a JSON object. A plain line,
  // or bare JSON such as 5, is therefore wrapped as an event of kind "text".
  if (event.is_discarded() || !event.is_object()) event = json{{"event", "text"}, {"text", line}};
  events_.push_back(std::move(event));
}

void Host::Pump() {
  while (std::optional<std::string> line = process_.NextLine(0ms))
    Keep(*line);
}

std::optional<json> Host::WaitFor(const EventMatch& match, std::chrono::milliseconds timeout,
                                  std::size_t from) {
  const std::optional<std::size_t> found = WaitForIndex(match, timeout, from);
  if (!found) return std::nullopt;
  return events_[*found];
}

// Kept events are searched before the clock is looked at, so a match that was already read is
// found even with a timeout of zero or less. next carries over between rounds: each event is shown
// to the matcher once per call, which a matcher that counts its hits depends on.
std::optional<std::size_t> Host::WaitForIndex(const EventMatch& match,
                                              std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t next = from;
  for (;;) {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) return next;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (std::optional<std::string> line = process_.NextLine(
            std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(200)))) {
      Keep(*line);
    }
  }
}

std::vector<json> Host::All(const EventMatch& match) const {
  std::vector<json> found;
  for (const json& event : events_) {
    if (match(event)) found.push_back(event);
  }
  return found;
}

std::optional<json> Host::Call(const std::string& line, std::chrono::milliseconds timeout) {
  // Taken before the command is written, so the result of an earlier command with the same word is
  // not mistaken for this one.
  const std::size_t mark = Mark();
  if (!process_.WriteLine(line)) return std::nullopt;
  // "send {...}" gives "send"; without a space find returns npos and the whole line is the word,
  // as with "links".
  std::string word = line.substr(0, line.find(' '));
  const auto result = WaitFor(EventIs("result", "command", word), timeout, mark);
  if (!result) return std::nullopt;
  return result->at("value");
}

std::vector<json> Host::CallAll(const std::vector<std::string>& lines,
                                std::chrono::milliseconds timeout) {
  std::size_t from = Mark();
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  std::vector<json> values;
  // Drops the last newline, as Call also passes its line without one: "a" and "b" go out as
  // "a\nb".
  if (!process_.WriteLine(text.substr(0, text.empty() ? 0 : text.size() - 1))) return values;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const std::string& line : lines) {
    const std::string word = line.substr(0, line.find(' '));
    // One deadline covers the whole batch. Once it has passed, left is zero or negative, and
    // results already read are still collected.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto result = WaitForIndex(EventIs("result", "command", word), left, from);
    // Stopping at the first missing result keeps values[i] the answer to lines[i].
    if (!result) break;
    values.push_back(events_[*result].at("value"));
    from = *result + 1;  // the next command's result comes after this one
  }
  return values;
}

std::optional<json> Host::Links() {
  const std::size_t mark = Mark();
  if (!Call("links")) return std::nullopt;
  // Needs no waiting time: the links event is expected before the command's result, so Call has
  // already read it into the list.
  const auto links = WaitFor(EventIs("links"), 0ms, mark);
  if (!links) return std::nullopt;
  return links->at("links");
}

std::optional<int> Host::Quit(std::chrono::milliseconds timeout) {
  stopped_ = true;
  process_.WriteLine("quit");
  process_.CloseInput();
  // The output is read while the host stops, so that its last lines never block it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> line = process_.NextLine(100ms);
    if (line) {
      Keep(*line);
      continue;
    }
    // Ended? (Asked without reaping it: Wait below collects the status.)
    siginfo_t info{};
    // si_pid stays 0 while the child is still running, and reading goes on. The question is asked
    // only after 100 ms without a line, so output that is ready is kept before the loop ends.
    if (pid() > 0 &&
        waitid(P_PID, static_cast<id_t>(pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0) {
      continue;
    }
    break;
  }
  // The clamp to zero keeps a passed deadline from giving Wait a negative time.
  return process_.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
}

void Host::Kill() {
  // Keeps the destructor from trying to quit a process that is already gone.
  stopped_ = true;
  if (pid() > 0) ::kill(pid(), SIGKILL);
  process_.Wait(10s);
}

EventMatch EventIs(const std::string& kind, const std::string& field, const json& value) {
  // Captures copies, because the matcher outlives the arguments, which are often temporaries.
  return [=](const json& e) {
    if (e.value("event", "") != kind) return false;
    if (field.empty()) return true;
    if (!e.contains(field)) return false;
    return value.is_null() || e.at(field) == value;
  };
}

EventMatch OwnerRecordOf(int msg, const GUID& station) {
  // The comparison is between texts, so the record's guidDevice must be spelt as GuidToString
  // spells it.
  const std::string guid = GuidToString(station);
  return [=](const json& e) {
    return e.value("event", "") == "owner" && e.value("msg", 0) == msg && e.contains("record") &&
           e.at("record").value("guidDevice", "") == guid;
  };
}

bool StartServer(Host& host, const HostHome& home, const std::string& ip, const std::string& db) {
  // The address is stored in the home first; the server command line below does not carry it.
  if (!Admin({"config", "server", "--local-ip", ip, "--home", home.path()})) return false;
  std::vector<std::string> args = {"server", "--json", "--home", home.path()};
  if (!db.empty()) {
    args.push_back("--db");
    args.push_back(db);
  }
  if (!host.Start(args)) return false;
  const auto status = host.WaitFor(EventIs("status"), 20s);
  EXPECT_TRUE(status) << "the server host printed no status";
  return status && status->at("linkStatus") == 3;
}

// nullopt also stands for a failed admin command or start. The link status is returned unjudged,
// since the right value depends on the test: 3 in the failover test, 2 where the backup address
// has no server.
std::optional<int> StartClient(Host& host, const HostHome& home, const std::string& name,
                               const GUID& guid, const std::string& serverIp,
                               const std::string& backServerIp, const std::string& clientIp,
                               const std::string& db) {
  // The same database goes to "devices add" and to the client, so the client finds the station
  // just added.
  std::vector<std::string> dbArgs;
  if (!db.empty()) dbArgs = {"--db", db};
  std::vector<std::string> add = {"devices",          "add",    name,       "--guid",
                                  GuidToString(guid), "--home", home.path()};
  add.insert(add.end(), dbArgs.begin(), dbArgs.end());
  if (!Admin(add)) return std::nullopt;
  if (!Admin({"config", "client", "1", "--server-ip", serverIp, "--back-server-ip", backServerIp,
              "--client-ip", clientIp, "--name", name, "--home", home.path()})) {
    return std::nullopt;
  }
  std::vector<std::string> args = {"client", "--set", "1", "--json", "--home", home.path()};
  args.insert(args.end(), dbArgs.begin(), dbArgs.end());
  if (!host.Start(args)) return std::nullopt;
  const auto status = host.WaitFor(EventIs("status"), 60s);
  if (!status) return std::nullopt;
  return status->at("linkStatus").get<int>();
}

int OpenDescriptors(int pid) {
  std::error_code error;
  int count = 0;
  // The error_code forms turn a process that ends during the count into -1 instead of an
  // exception.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

long MemoryKb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the whole field name match. For "VmRSS:   5120 kB" stol skips the blanks,
    // stops at the unit and gives 5120.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int WaitForDescriptors(int pid, int expected, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int count = OpenDescriptors(pid);
  // The count is compared before any sleep, so a right count returns at once. After the time-out
  // the caller gets the differing count, or -1, to report.
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    count = OpenDescriptors(pid);
  }
  return count;
}

// A file that cannot be opened gives no lines, the same as an empty one.
std::vector<std::string> TraceLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();
  std::u16string units;
  // Joins two bytes, low one first: 0x41 0x00 becomes 0x0041. The casts keep bytes from 0x80 up
  // from being sign-extended, and an odd last byte is left out.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  const std::string text = qv::Utf16ToUtf8(units);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  // Keeps a last line without its line end; text that ends in "\r\n" adds no empty line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Everything but Data1 is fixed: sequence 1 gives 00000001-5e90-4000-8000-00000000f100.
GUID SequenceGuid(std::uint32_t sequence) {
  GUID guid;
  guid.Data1 = sequence;
  guid.Data2 = 0x5e90;
  guid.Data3 = 0x4000;
  const std::uint8_t tail[8] = {0x80, 0, 0, 0, 0, 0, 0xf1, 0x00};
  std::copy(std::begin(tail), std::end(tail), guid.Data4);
  return guid;
}

std::optional<std::uint32_t> SequenceOf(const std::string& guidText) {
  const std::optional<GUID> guid = qv::GuidFromText(guidText);
  if (!guid) return std::nullopt;
  // Rebuilding the GUID and comparing all of it rejects one that merely has some number in its
  // first part.
  if (!(SequenceGuid(guid->Data1) == *guid)) return std::nullopt;
  return guid->Data1;
}

std::string RecordJson(int nCmd, const GUID& device, const GUID& task) {
  // dump() without an indent writes a single line, which the line-based send command needs.
  return json{
      {"nCmd", nCmd}, {"guidDevice", GuidToString(device)}, {"guidTask", GuidToString(task)}}
      .dump();
}

}  // namespace faulttest
