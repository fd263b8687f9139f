// qvhub gui as an operator starts it: on the offscreen platform it serves its stations, prints
// what the hub reports and stops in order on SIGTERM; without a display it says what to run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A qvhub process with its standard output and error read through pipes.
class Child {
 public:
  // env: "NAME=value" entries that replace the inherited ones; drop: names removed.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::vector<std::string>& drop) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // The name ends at the first '='. With "QT_QPA_PLATFORM=offscreen" in env, an inherited
      // QT_QPA_PLATFORM is left out here and the new entry is appended below, so the child sees
      // the name once.
      const std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const std::string& gone : drop)
        replaced = replaced || gone == name;
      for (const std::string& added : env)
        replaced = replaced || added.substr(0, added.find('=')) == name;
      if (!replaced) environment.push_back(text);
    }
    // The strings must all be in place before pointers into them are taken: a vector that grows
    // moves its strings and would leave the pointers dangling. The same holds for words and argv.
    // Both pointer arrays end in null, as execve requires.
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp, argv;
    for (std::string& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{QVHUB_PATH};
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of programs started later; a write end left open in
    // another child would keep the reader from seeing the end of the output. The copies made by
    // dup2 do not carry the flag, so they survive execve.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    // The argument arrays are built before the fork, so up to execve the child makes only system
    // calls, which work even if another thread of the test held a lock at the fork.
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      execve(argv[0], argv.data(), envp.data());
      // Reached only if execve fails. _exit runs none of the exit handlers copied from the parent
      // and flushes none of its buffered output; Wait then reports 127.
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // A child already reaped by Wait is not signalled, since its pid may belong to another process
    // by now. Otherwise waitpid follows the kill so that no zombie remains.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // The next whole line of standard output, or nullopt after the time-out or at its end.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines already read are handed out before the deadline is looked at; one read may bring
      // several, and the rest stay in pending_ for the next call. An unfinished last line is not
      // returned.
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
      char buffer[4096];
      const ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // The next JSON event whose "event" is name and that satisfies pred (others are skipped).
  std::optional<nlohmann::json> NextEvent(const std::string& name,
                                          const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole search, so skipped lines use up the same time. Skipped events
    // are gone: callers have to ask for events in the order in which the process prints them.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = NextLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return {};
      // With exceptions off, a line that is not JSON gives a discarded value, which is no object
      // and so is skipped.
      const nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
      if (event.is_object() && event.value("event", "") == name && pred(event)) return event;
    }
    return {};
  }
  // The exit status once the process has ended within the time-out (-1 for a signal or none).
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int raw = 0;
      // WNOHANG makes waitpid return 0 while the child runs. The result is kept in status_ because
      // a child can be reaped only once; a later Wait returns it without asking again.
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      usleep(20000);
    }
    return status_;
  }
  std::string Errors() {
    std::string text;
    char buffer[4096];
    // Without O_NONBLOCK the loop would block on a child that is still running and silent. Text
    // once returned is not returned again, since reading takes it out of the pipe.
    fcntl(err_, F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = read(err_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

std::string TempHome() {
  char pattern[] = "/tmp/qvhub-gui-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "";
}

TEST(GuiStation, ServesItsStationsOffscreenAndStopsInOrderOnSigterm) {
  const std::string home = TempHome();
  ASSERT_FALSE(home.empty());
  {
    Child config({"config", "server", "--home", home, "--local-ip", qvtest::Ip("127.72.31.1")}, {},
                 {});
    // The optional equals 0 only for a normal exit with status 0; a time-out (nullopt) and a
    // signal (-1) both fail.
    ASSERT_EQ(config.Wait(10s), 0);
  }
  Child gui({"gui", "server", "--home", home, "--json"}, {"QT_QPA_PLATFORM=offscreen"}, {});
  const auto status =
      gui.NextEvent("status", [](const nlohmann::json& e) { return e["linkStatus"] == 3; });
  ASSERT_TRUE(status) << gui.Errors();

  qvtest::RawPeer station;
  ASSERT_TRUE(station.Connect(qvtest::Ip("127.72.31.2"), qvtest::Ip("127.72.31.1")));
  ASSERT_TRUE(station.SendRecord(
      qvtest::MakeRecord(1, qvtest::GuidOf("a1111111-b222-c333-d444-e55555555555"))));
  EXPECT_TRUE(gui.NextEvent("linkinfo", [](const nlohmann::json& e) {
    return e["text"].get<std::string>().find("Tapewright") != std::string::npos;
  }));
  EXPECT_TRUE(gui.NextEvent("devices", [](const nlohmann::json& e) {
    return e["lines"].size() == 1 &&
           e["lines"][0].get<std::string>().rfind(qvtest::Ip("127.72.31.2") + "(Socket:", 0) == 0;
  }));
  EXPECT_TRUE(station.ReceiveRecord(5s));  // the init answer

  // Its control socket answers qvhub status and links from another terminal.
  Child asked({"status", "--json", "--home", home}, {}, {});
  const auto report = asked.NextEvent("station", [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(report) << asked.Errors();
  EXPECT_EQ(report->at("role"), "server");
  EXPECT_EQ(report->at("addresses").at("listen"), qvtest::Ip("127.72.31.1") + ":5000");
  EXPECT_EQ(report->at("counts").at("stationsRegistered"), 1);
  EXPECT_EQ(asked.Wait(10s), 0);
  Child links({"links", "--json", "--home", home}, {}, {});
  const auto listed = links.NextEvent("links", [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(listed) << links.Errors();
  ASSERT_EQ(listed->at("links").size(), 1u);
  EXPECT_EQ(listed->at("links")[0].at("strDeviceName"), "Tapewright");
  EXPECT_EQ(links.Wait(10s), 0);
  // The window's other commands are its buttons.
  Child probe({"ctl", "--home", home, "probe"}, {}, {});
  EXPECT_EQ(probe.Wait(10s), 1);
  EXPECT_NE(probe.Errors().find("operator window"), std::string::npos);
  // A second station on the same home and role is refused.
  Child second({"gui", "server", "--home", home}, {"QT_QPA_PLATFORM=offscreen"}, {});
  // The first station must survive this refusal, which its exit status 0 after SIGTERM below
  // confirms.
  EXPECT_EQ(second.Wait(10s), 1);
  EXPECT_NE(second.Errors().find("already runs with the control socket"), std::string::npos);

  ASSERT_EQ(kill(gui.pid(), SIGTERM), 0);
  // Status 0 means that the process handled SIGTERM and ended by itself; being killed by the
  // signal would give -1.
  EXPECT_EQ(gui.Wait(15s), 0) << gui.Errors();
  EXPECT_TRUE(station.WaitClosed(5s));  // the orderly stop closed the link
  std::filesystem::remove_all(home);
}

TEST(GuiStation, WithoutADisplayItSaysWhatToRunInstead) {
  const std::string home = TempHome();
  ASSERT_FALSE(home.empty());
  // QT_QPA_PLATFORM is dropped along with the display variables, since an inherited value such as
  // offscreen would let the window start without a display.
  Child gui({"gui", "client", "--home", home, "--set", "2"}, {},
            {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  EXPECT_EQ(gui.Wait(10s), 1);
  const std::string errors = gui.Errors();
  EXPECT_NE(errors.find("no display"), std::string::npos) << errors;
  EXPECT_NE(errors.find("qvhub client"), std::string::npos) << errors;
  std::filesystem::remove_all(home);
}

}  // namespace
