// A running station's control socket end to end: real qvhub processes, the other user played
// by a child process that drops to another uid, a watcher that stops reading.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/guid.h>
#include "tests/server/host_process.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

namespace {

using nlohmann::json;
using qvtest::Ip;
using servertest::HostProcess;
using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;

bool IsStatus(const json& e, int linkStatus) {
  return e.value("event", "") == "status" && e.value("linkStatus", -1) == linkStatus;
}

std::string ControlPath(const qvtest::TempHome& home) {
  return home.path() + "/run/server.sock";
}

// A client of the control socket written here: raw lines, and a reader that may stop reading.
class ControlPeer {
 public:
  ~ControlPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // 0, or the errno of the failed connect.
  int Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  }
  bool SendLine(const std::string& line) {
    const std::string data = line + "\n";
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // The next line, nullopt at the end or after the time-out.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      char buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // Whether the station has ended the connection, seen without reading what waits.
  bool HungUp() {
    pollfd ready{fd_, POLLRDHUP, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The resident memory of a process in KiB (VmRSS), or -1.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The answer event of a command through qvhub ctl --json (its "ts" checked and taken off).
std::optional<json> Ask(const qvtest::TempHome& home, const std::string& command,
                        const std::string& answer) {
  HostProcess ctl;
  if (!ctl.Start({"ctl", "--json", "--home", home.path(), command})) return std::nullopt;
  std::optional<json> event = ctl.NextEvent(answer, 10s);
  EXPECT_EQ(ctl.Wait(10s), 0) << ctl.Errors();
  return event;
}

// The value of one sample in a metrics text ("name{labels} value" lines), or -1.
double Sample(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// A child process that becomes another user, connects to path and reports what it found:
// 'E' the connect was refused by the folder's and the socket's modes, 'R' the station refused
// it after the connect, 'A' it was answered, '?' anything else. keepReach: the child keeps the
// right to pass file modes (CAP_DAC_OVERRIDE), so that only the station's own check is left.
char AsAnotherUser(const std::string& path, bool keepReach) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return '?';
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    char verdict = '?';
    const auto report = [&] {
      [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &verdict, 1);
      ::_exit(0);
    };
    if (keepReach && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) report();
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      report();
    }
    if (keepReach) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
      if (::syscall(SYS_capset, &header, data) != 0) report();
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      verdict = errno == EACCES ? 'E' : '?';
      report();
    }
    const char command[] = "status\n";
    [[maybe_unused]] const ssize_t sent = ::send(fd, command, sizeof command - 1, MSG_NOSIGNAL);
    char answer[4096] = {};
    ssize_t got = 0;
    // Up to the end of the first answer, or of the connection.
    for (ssize_t n; std::memchr(answer, '\n', static_cast<std::size_t>(got)) == nullptr &&
                    (n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0)) > 0;)
      got += n;
    const std::string text(answer, static_cast<std::size_t>(got));
    if (text.find("\"event\":\"error\"") != std::string::npos &&
        text.find("refused") != std::string::npos) {
      verdict = 'R';
    } else if (text.find("\"event\":\"station\"") != std::string::npos) {
      verdict = 'A';
    }
    report();
  }
  ::close(pipeFds[1]);
  char verdict = '?';
  if (child > 0) {
    pollfd ready{pipeFds[0], POLLIN, 0};
    if (::poll(&ready, 1, 10000) == 1 && ::read(pipeFds[0], &verdict, 1) != 1) verdict = '?';
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(pipeFds[0]);
  return verdict;
}

TEST(QvhubControl, AnswersItsOwnUserAndRefusesAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.1.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));

  struct stat folder {
  }, socket{};
  ASSERT_EQ(::stat((home.path() + "/run").c_str(), &folder), 0);
  ASSERT_EQ(::stat(ControlPath(home).c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));

  // The modes keep another user out; past them, the station's own check does.
  ::chmod(home.path().c_str(), 0755);
  EXPECT_EQ(AsAnotherUser(ControlPath(home), false), 'E');
  EXPECT_EQ(AsAnotherUser(ControlPath(home), true), 'R');
  const auto metrics = Ask(home, "metrics", "metrics");
  ASSERT_TRUE(metrics);
  const std::string text = metrics->at("text");
  EXPECT_EQ(Sample(text, R"(qvhub_control_connections_total{outcome="refused"})"), 1) << text;
  // The station's own user is answered.
  const auto station = Ask(home, "status", "station");
  ASSERT_TRUE(station);
  EXPECT_EQ(station->at("role"), "server");
  EXPECT_EQ(station->at("pid"), host.pid());
  EXPECT_EQ(station->at("addresses").at("listen"), Ip("127.61.1.1") + ":5000");

  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
  EXPECT_NE(host.Errors().find("refused a control connection of uid 65534"), std::string::npos)
      << host.Errors();
  EXPECT_FALSE(std::filesystem::exists(ControlPath(home))) << "the socket outlived its station";
}

// The modes hold whatever the station was started with (a umask of 0, a run folder left open to
// everyone), and past them the peer check refuses another user on a client station's socket too.
TEST(QvhubControl, TheModesAndThePeerCheckHoldWhateverTheUmaskAndTheFolderWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  qvtest::TempHome home;
  qvtest::StoreClientSet(2, Ip("127.61.8.1"), Ip("127.61.8.2"), Ip("127.61.8.3"), "Studio 8");
  ASSERT_EQ(::mkdir((home.path() + "/run").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((home.path() + "/run").c_str(), 0777), 0);
  const mode_t umask = ::umask(0);
  HostProcess host;
  const bool started = host.Start({"client", "--set", "2", "--json", "--home", home.path()});
  ::umask(umask);
  ASSERT_TRUE(started);
  ASSERT_TRUE(host.NextEvent("status", 10s));  // nothing listens: status 0, the station stays up
  const std::string socketPath = home.path() + "/run/client-2.sock";
  ASSERT_TRUE(qvtest::PumpUntil([&] { return std::filesystem::exists(socketPath); }, 5s));

  struct stat folder {
  }, socket{};
  ASSERT_EQ(::stat((home.path() + "/run").c_str(), &folder), 0);
  ASSERT_EQ(::stat(socketPath.c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  ::chmod(home.path().c_str(), 0755);
  EXPECT_EQ(AsAnotherUser(socketPath, false), 'E');
  EXPECT_EQ(AsAnotherUser(socketPath, true), 'R');
  EXPECT_EQ(AsAnotherUser(socketPath, true), 'R');
  HostProcess ctl;
  ASSERT_TRUE(ctl.Start({"ctl", "--client", "2", "--json", "--home", home.path(), "metrics"}));
  const auto metrics = ctl.NextEvent("metrics", 10s);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(Sample(metrics->at("text"), R"(qvhub_control_connections_total{outcome="refused"})"),
            2);
  EXPECT_EQ(ctl.Wait(10s), 0);
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

TEST(QvhubControl, ASecondStationOnThePathIsRefusedAndADeadOnesSocketIsReplaced) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.2.1"));
  HostProcess first;
  ASSERT_TRUE(first.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(first.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));

  const auto [status, errors] = servertest::RunHost({"server", "--home", home.path()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, "qvhub: another station (process " + std::to_string(first.pid()) +
                        ") already runs with the control socket " + ControlPath(home) +
                        "; stop it first, or run this one with another --home\n");

  // Killed, the first station leaves its socket behind; the next one takes the path.
  const int firstPid = first.pid();
  ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
  first.Wait(10s);
  ASSERT_TRUE(std::filesystem::exists(ControlPath(home)));
  ControlPeer stale;
  EXPECT_EQ(stale.Connect(ControlPath(home)), ECONNREFUSED);
  // The next one runs another pacing, which its status names.
  ASSERT_EQ(
      servertest::RunHost({"config", "pacing", "--profile", "fast", "--home", home.path()}).first,
      0);
  HostProcess next;
  ASSERT_TRUE(next.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(next.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  const auto station = Ask(home, "status", "station");
  ASSERT_TRUE(station);
  EXPECT_EQ(station->at("pid"), next.pid());
  EXPECT_EQ(station->at("pacing"), "fast");
  HostProcess readable;
  ASSERT_TRUE(readable.Start({"status", "--home", home.path()}));
  EXPECT_EQ(readable.NextLine(10s),
            "station: server, listening on " + Ip("127.61.2.1") + ":5000 (link status 3)");
  EXPECT_EQ(readable.Wait(10s), 0);
  ASSERT_TRUE(next.WriteLine("quit"));
  EXPECT_EQ(next.Wait(10s), 0);
}

// Both readers bound a line at 1 MiB: the control socket closes the client with an error, and
// standard input refuses the line once and goes on after its end.
TEST(QvhubControl, AnOverLongLineClosesTheClientAndIsSkippedOnStandardInput) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.3.1"));
  HostProcess station;
  ASSERT_TRUE(station.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(station.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));

  ControlPeer peer;
  ASSERT_EQ(peer.Connect(ControlPath(home)), 0);
  // Its end comes only a MiB after the bound: the station has closed the connection by then
  // (so the send may fail).
  const std::string tooLong((1 << 20) + 1, 'x');
  peer.SendLine(tooLong + tooLong);
  const auto refused = peer.NextLine(10s);
  ASSERT_TRUE(refused);
  const json error = json::parse(*refused);
  EXPECT_EQ(error.value("event", ""), "error");
  EXPECT_EQ(error.value("text", ""), "a line longer than 1 MiB: the connection is closed");
  EXPECT_EQ(peer.NextLine(10s), std::nullopt);

  ASSERT_TRUE(station.WriteLine(tooLong + tooLong));
  ASSERT_TRUE(station.WriteLine("links"));
  const auto skipped = station.NextEvent("error", 10s);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->value("text", ""), "a line longer than 1 MiB was ignored");
  const auto next =
      station.NextEvent([](const json& e) { return e.value("event", "") != "linkinfo"; }, 10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value("event", ""), "links");  // one error only, and the next line carried out
  ASSERT_TRUE(station.WriteLine("quit"));
  EXPECT_EQ(station.Wait(10s), 0);
}

TEST(QvhubControl, WatchersSeeEveryEventInOrderAndOneThatStopsReadingIsDropped) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.3.1"));
  const GUID identity = qv::NewGuid();
  qvtest::AddDevice(qvtest::SqliteNode(home.path() + "/devices.db"), identity, "Studio 3");
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));

  HostProcess watcher;
  ASSERT_TRUE(watcher.Start({"watch", "--json", "--home", home.path()}));
  ControlPeer stalled;
  ASSERT_EQ(stalled.Connect(ControlPath(home)), 0);
  ASSERT_TRUE(stalled.SendLine("watch"));
  const auto started = stalled.NextLine(10s);
  ASSERT_TRUE(started);
  const json answer = json::parse(*started, nullptr, false);
  EXPECT_TRUE(answer.value("event", "") == "result" && answer.value("command", "") == "watch")
      << *started;
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] {
        const auto station = Ask(home, "status", "station");
        return station && station->at("counts").at("watchers") == 2;
      },
      10s));

  // From the mark on, the watcher's lines are the station's standard output, line for line.
  std::vector<std::string> printed, watched;
  const auto take = [](HostProcess& from, std::vector<std::string>* into, std::size_t count) {
    while (into->size() < count) {
      const std::optional<std::string> line = from.NextLine(10s);
      if (!line) return false;
      into->push_back(*line);
    }
    return true;
  };
  ASSERT_TRUE(host.WriteLine("links"));
  ASSERT_TRUE(take(host, &printed, 2));  // the links and their result
  ASSERT_TRUE(take(watcher, &watched, 2));
  qvtest::RawPeer station;
  ASSERT_TRUE(station.Connect(Ip("127.61.3.2"), Ip("127.61.3.1")));
  ASSERT_TRUE(station.SendRecord(qvtest::MakeRecord(1, identity)));
  ASSERT_TRUE(station.ReceiveRecord(10s));
  for (;;) {  // the registration's lines, up to the device list that ends them
    ASSERT_TRUE(take(host, &printed, printed.size() + 1));
    if (printed.back().find(R"("event":"devices")") != std::string::npos) break;
  }
  // A flood of output the stalled watcher never reads: it is dropped, the station goes on.
  const std::string flood(60, 'x');
  for (int batch = 0; batch < 40 && !stalled.HungUp(); ++batch) {
    std::string lines;
    for (int i = 0; i < 500; ++i)
      lines += flood + "\n";
    ASSERT_TRUE(host.WriteLine(lines.substr(0, lines.size() - 1)));
    ASSERT_TRUE(take(host, &printed, printed.size() + 500)) << "the station stopped printing";
    ASSERT_TRUE(take(watcher, &watched, printed.size())) << "the reading watcher fell behind";
  }
  EXPECT_TRUE(stalled.HungUp()) << "the stalled watcher was not dropped";
  EXPECT_EQ(watched, printed);
  EXPECT_GT(printed.size(), 1000u);

  const auto metrics = Ask(home, "metrics", "metrics");
  ASSERT_TRUE(metrics);
  const std::string text = metrics->at("text");
  EXPECT_EQ(Sample(text, "qvhub_control_watchers_dropped_total"), 1) << text;
  EXPECT_EQ(Sample(text, "qvhub_control_watchers"), 1) << text;
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
  EXPECT_EQ(watcher.Wait(10s), 1) << "the watch outlived its station";
  EXPECT_NE(watcher.Errors().find("the station ended the watch"), std::string::npos);
}

// A control line is one command: ctl refuses a line break in its words, and the station refuses
// a line that holds a control character (a '\r' before a quit would otherwise stop it).
TEST(QvhubControl, ALineIsOneCommandAndOneWithAControlCharacterIsRefusedWhole) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.4.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));

  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"links\nquit"}, {"links", "\nquit"}, {"links\r\nbreak 0"}}) {
    std::vector<std::string> args = {"ctl", "--home", home.path()};
    args.insert(args.end(), words.begin(), words.end());
    const auto [status, errors] = servertest::RunHost(args);
    EXPECT_EQ(status, 2) << errors;
    EXPECT_NE(errors.find("holds a control character"), std::string::npos) << errors;
  }
  ControlPeer peer;
  ASSERT_EQ(peer.Connect(ControlPath(home)), 0);
  for (const std::string line : {"\rquit", "links\rquit", "status\x1b[2J", "\x7fquit"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(peer.SendLine(line));
    const auto answer = peer.NextLine(10s);
    ASSERT_TRUE(answer) << "the station stopped";
    const json event = json::parse(*answer, nullptr, false);
    EXPECT_EQ(event.value("event", ""), "error") << *answer;
    EXPECT_NE(event.value("text", "").find("holds a control character"), std::string::npos)
        << *answer;
  }
  // A trailing '\r' is a line's end, as the rules of the socket say, and tabs are blanks.
  ASSERT_TRUE(peer.SendLine("status\r"));
  const auto station = peer.NextLine(10s);
  ASSERT_TRUE(station);
  EXPECT_EQ(json::parse(*station, nullptr, false).value("event", ""), "station") << *station;
  EXPECT_TRUE(peer.NextLine(10s));  // its result
  ASSERT_TRUE(peer.SendLine("\tlinks\t"));
  const auto links = peer.NextLine(10s);
  ASSERT_TRUE(links);
  EXPECT_EQ(json::parse(*links, nullptr, false).value("event", ""), "links") << *links;

  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

// The station takes a word's blanks (a tab, a leading blank) as the blanks between words, so ctl
// finds its command's result whatever blanks its words hold, and ends with it.
TEST(QvhubControl, CtlEndsWithTheResultWhateverBlanksItsWordsHold) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.4.2"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  for (const std::vector<std::string>& words : {std::vector<std::string>{" links"},
                                                {"\tlinks"},
                                                {"links\t"},
                                                {"status", "\t"},
                                                {"\tprobe"}}) {
    SCOPED_TRACE(words.front());
    HostProcess ctl;
    std::vector<std::string> args = {"ctl", "--json", "--home", home.path()};
    args.insert(args.end(), words.begin(), words.end());
    ASSERT_TRUE(ctl.Start(args));
    EXPECT_TRUE(ctl.NextEvent("result", 10s));
    EXPECT_EQ(ctl.Wait(3s), 0) << "ctl went on waiting after its result: " << ctl.Errors();
  }
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

// A client that sends commands and never reads the answers costs the station about the bound of
// its answers (1 MiB), not the answers of every command it sent; its commands wait meanwhile,
// others are served, and once it reads it gets every answer, in order.
TEST(QvhubControl, AClientThatDoesNotReadItsAnswersIsNotReadUntilItDoes) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.5.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  const auto first = Ask(home, "metrics", "metrics");
  ASSERT_TRUE(first);
  const std::size_t answerBytes = first->at("text").get<std::string>().size();
  const long before = ResidentKiB(host.pid());
  ASSERT_GT(before, 0);

  // About 30 MiB of answers, asked for in one go by more than a MiB of command lines (the
  // blanks after the word are nothing to the station), more than the sockets' buffers hold.
  const int commands = static_cast<int>((30u << 20) / answerBytes);
  ControlPeer stalled;
  ASSERT_EQ(stalled.Connect(ControlPath(home)), 0);
  std::atomic<bool> allSent{false};
  std::thread writer([&stalled, &allSent, commands] {
    const std::string line = "metrics" + std::string(200, ' ') + "\n";
    std::string lines;
    for (int i = 0; i < commands; ++i)
      lines += line;
    stalled.SendLine(lines.substr(0, lines.size() - 1));  // blocks until the station reads it all
    allSent = true;
  });
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(allSent) << "the station read every command while its answers were not read";
#if !defined(__SANITIZE_ADDRESS__)  // ASan's quarantine keeps what was freed: the size says little
  const long during = ResidentKiB(host.pid());
  EXPECT_LT(during - before, 8 * 1024)
      << "the unread answers grew the station from " << before << " KiB to " << during << " KiB";
#endif
  const auto station = Ask(home, "status", "station");  // another client is answered meanwhile
  ASSERT_TRUE(station);

  int metrics = 0, results = 0;
  bool inOrder = true;
  while (results < commands) {
    const auto line = stalled.NextLine(20s);
    if (!line) break;
    const json event = json::parse(*line, nullptr, false);
    const std::string kind = event.value("event", "");
    inOrder = inOrder && (kind == (metrics == results ? "metrics" : "result"));
    if (kind == "metrics") ++metrics;
    if (kind == "result") ++results;
  }
  writer.join();
  EXPECT_EQ(metrics, commands);
  EXPECT_EQ(results, commands);
  EXPECT_TRUE(inOrder);
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

// The readable links tell a registered station from one that has not registered, whether or
// not the device database names it.
TEST(QvhubControl, ReadableLinksShowARegisteredStationThatTheDatabaseDoesNotName) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.6.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  const GUID unknown = qvtest::GuidOf("6f6f6f6f-1234-4321-abcd-0123456789ab");
  qvtest::RawPeer registered, silent;
  ASSERT_TRUE(registered.Connect(Ip("127.61.6.2"), Ip("127.61.6.1")));
  ASSERT_TRUE(registered.SendRecord(qvtest::MakeRecord(1, unknown)));
  ASSERT_TRUE(registered.ReceiveRecord(10s));
  ASSERT_TRUE(silent.Connect(Ip("127.61.6.3"), Ip("127.61.6.1")));
  ASSERT_TRUE(qvtest::PumpUntil(
      [&] {
        const auto station = Ask(home, "status", "station");
        return station && station->at("counts").at("stationsLinked") == 2;
      },
      10s));

  HostProcess links;
  ASSERT_TRUE(links.Start({"links", "--home", home.path()}));
  EXPECT_EQ(links.NextLine(10s), "links:");
  const auto first = links.NextLine(10s);
  const auto second = links.NextLine(10s);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find(Ip("127.61.6.2") + ":"), std::string::npos) << *first;
  EXPECT_NE(first->find(GuidToString(unknown) + "  (registered; no name in the device database)"),
            std::string::npos)
      << *first;
  EXPECT_NE(second->find(Ip("127.61.6.3") + ":"), std::string::npos) << *second;
  EXPECT_NE(second->find("00000000-0000-0000-0000-000000000000  (not registered)"),
            std::string::npos)
      << *second;
  EXPECT_EQ(links.Wait(10s), 0);
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

// A station that takes no command (here stopped with SIGSTOP) does not hold status, links or
// ctl: each gives up after its time-out (5 s unless --timeout says otherwise) with exit 1.
TEST(QvhubControl, StatusLinksAndCtlGiveUpOnAStationThatDoesNotAnswer) {
  qvtest::TempHome home;
  qvtest::StoreLocalIP(Ip("127.61.7.1"));
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);

  struct Case {
    std::vector<std::string> args;
    std::chrono::seconds within;
  };
  const std::vector<Case> cases = {
      {{"status", "--timeout", "1"}, 5s},
      {{"links", "--timeout", "1", "--json"}, 5s},
      {{"ctl", "--timeout", "1", "probe"}, 5s},
      {{"watch", "--timeout", "1"}, 5s},
      {{"status"}, 15s},  // the default: a few seconds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--home", home.path()});
    const auto start = std::chrono::steady_clock::now();
    const auto [status, errors] = servertest::RunHost(args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("no answer from the station on " + ControlPath(home)), std::string::npos)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
  ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);
  EXPECT_TRUE(Ask(home, "status", "station"));
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

}  // namespace
