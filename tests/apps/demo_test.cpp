// qvhub demo end to end: the built program runs the whole network on loopback, narrated as text
// and as JSON lines, two at once; every step must be reported seen, the exit status 0, and the
// temporary home gone afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Json = nlohmann::json;

// The steps of the demo, in the order it tells them.
const std::vector<std::string> kSteps = {
    "servers", "registration",       "task",  "broadcast",      "tape-deck",
    "matrix",  "satellite-receiver", "probe", "drop-main-link", "failover",
    "relink"};
const std::vector<std::string> kStations = {"Tapewright", "Gearwright", "Crosswright", "Jobwright",
                                            "Ingest-1"};

struct DemoRun {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string stdoutText;
  std::string stderrText;
  int status = -1;  // exit status; 128 + N for a signal
};

// Starts qvhub with the arguments and standard input from /dev/null.
DemoRun Start(const std::vector<std::string>& args) {
  DemoRun run;
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;
  run.pid = fork();
  if (run.pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    std::vector<char*> argv = {const_cast<char*>(QVHUB_PATH)};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(QVHUB_PATH, argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  run.out = outPipe[0];
  run.err = errPipe[0];
  return run;
}

// Reads both outputs of every run until they end, killing what runs past the bound; then reaps.
void Finish(std::vector<DemoRun*> runs, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<int*, std::string*>> targets;
    for (DemoRun* run : runs) {
      for (auto [fd, text] :
           {std::pair{&run->out, &run->stdoutText}, {&run->err, &run->stderrText}}) {
        if (*fd < 0) continue;
        fds.push_back({*fd, POLLIN, 0});
        targets.push_back({fd, text});
      }
    }
    if (fds.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      for (DemoRun* run : runs)
        kill(run->pid, SIGKILL);
      ADD_FAILURE() << "qvhub demo ran longer than " << bound.count() << " s";
      for (auto& target : targets) {
        close(*target.first);
        *target.first = -1;
      }
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        targets[i].second->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        *targets[i].first = -1;
      }
    }
  }
  for (DemoRun* run : runs) {
    int status = 0;
    waitpid(run->pid, &status, 0);
    run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

constexpr auto kBound = std::chrono::seconds(90);  // the demo itself takes about 20 s

TEST(DemoTest, TheNarrationTellsEveryStepSeenAndTheHomeIsRemoved) {
  DemoRun run = Start({"demo"});
  ASSERT_GT(run.pid, 0);
  Finish({&run}, kBound);
  EXPECT_EQ(run.status, 0) << run.stdoutText << run.stderrText;
  EXPECT_EQ(run.stderrText, "");

  const std::vector<std::string> lines = Lines(run.stdoutText);
  std::string home;
  std::vector<std::string> begun;
  std::map<std::string, std::string> verdicts;  // step -> its result column in the summary
  bool inSummary = false;
  for (const std::string& line : lines) {
    if (line.rfind("Home ", 0) == 0) home = line.substr(5, line.find(':') - 5);
    if (line.rfind("Step ", 0) == 0) begun.push_back(line);
    EXPECT_EQ(line.find("not seen within"), std::string::npos) << line;
    if (line == "Summary") inSummary = true;
    if (!inSummary) continue;
    for (const std::string& step : kSteps) {
      if (line.rfind("  " + step + " ", 0) == 0) {
        std::istringstream words(line);
        std::string name, verdict;
        words >> name >> verdict;
        verdicts[step] = verdict;
      }
    }
  }
  ASSERT_EQ(begun.size(), kSteps.size()) << run.stdoutText;
  for (const std::string& step : kSteps)
    EXPECT_EQ(verdicts[step], "seen") << step;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Every step was seen", 0), 0u) << lines.back();
  ASSERT_FALSE(home.empty()) << run.stdoutText;
  EXPECT_FALSE(std::filesystem::exists(home)) << home;
}

// The events of one JSON run, checked line by line.
struct JsonRun {
  Json network;
  Json summary;
  std::vector<std::string> begun;
  // (step, check, station) of every step event that was ok; the failed ones as texts.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<std::string> failed;
};

JsonRun ParseJsonRun(const std::string& text) {
  JsonRun parsed;
  for (const std::string& line : Lines(text)) {
    const Json event = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(event.is_object() && event.contains("event")) << line;
    if (!event.is_object() || !event.contains("event")) continue;
    const std::string kind = event["event"];
    if (kind == "network") parsed.network = event;
    if (kind == "summary") parsed.summary = event;
    if (kind == "begin") parsed.begun.push_back(event.value("step", ""));
    if (kind != "step") continue;
    if (event.value("ok", false)) {
      parsed.seen.insert(
          {event.value("step", ""), event.value("check", ""), event.value("station", "")});
    } else {
      parsed.failed.push_back(line);
    }
  }
  return parsed;
}

TEST(DemoTest, TwoJsonRunsAtOnceEachReportEveryStepSeen) {
  DemoRun first = Start({"demo", "--json"});
  DemoRun second = Start({"demo", "--json"});
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  Finish({&first, &second}, kBound);

  std::set<std::string> mainAddresses;
  for (DemoRun* run : {&first, &second}) {
    EXPECT_EQ(run->status, 0) << run->stdoutText << run->stderrText;
    const JsonRun parsed = ParseJsonRun(run->stdoutText);
    EXPECT_EQ(parsed.begun, kSteps);
    EXPECT_TRUE(parsed.failed.empty()) << parsed.failed.front();
    for (const std::string& station : kStations) {
      for (const char* check : {"linked", "main", "backup", "answers"}) {
        EXPECT_TRUE(parsed.seen.count({"registration", check, station})) << station << " " << check;
      }
      EXPECT_TRUE(parsed.seen.count({"broadcast", "received", station})) << station;
      EXPECT_TRUE(parsed.seen.count({"drop-main-link", "dropped", station})) << station;
      EXPECT_TRUE(parsed.seen.count({"relink", "relinked", station})) << station;
    }
    EXPECT_TRUE(parsed.seen.count({"registration", "main", "Uplink-2"}));
    EXPECT_TRUE(parsed.seen.count({"task", "answered", "main"}));
    EXPECT_TRUE(parsed.seen.count({"tape-deck", "received", "Tapewright"}));
    EXPECT_TRUE(parsed.seen.count({"matrix", "received", "Gearwright"}));
    EXPECT_TRUE(parsed.seen.count({"satellite-receiver", "received", "Gearwright"}));
    EXPECT_TRUE(parsed.seen.count({"probe", "dead", "main"}));
    EXPECT_TRUE(parsed.seen.count({"probe", "warned", "Jobwright"}));
    EXPECT_TRUE(parsed.seen.count({"failover", "backup", "Tapewright"}));

    ASSERT_TRUE(parsed.summary.is_object()) << run->stdoutText;
    EXPECT_EQ(parsed.summary.value("ok", false), true);
    EXPECT_EQ(parsed.summary.value("seen", 0), static_cast<int>(kSteps.size()));
    ASSERT_TRUE(parsed.network.is_object()) << run->stdoutText;
    mainAddresses.insert(parsed.network.value("main", ""));
    const std::string home = parsed.network.value("home", "");
    ASSERT_FALSE(home.empty());
    EXPECT_FALSE(std::filesystem::exists(home)) << home;
  }
  EXPECT_EQ(mainAddresses.size(), 2u) << "the two networks listened on the same address";
}

}  // namespace
