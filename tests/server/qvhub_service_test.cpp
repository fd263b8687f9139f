// qvhub server --service end to end: real qvhub processes, stations written here, and the
// service manager's side of sd_notify played by a datagram socket the test listens on.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <qvelsocketctrl/platform/guid.h>
#include "tests/server/host_process.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/server_status_event.h"
#include "tests/support/test_net.h"

namespace {

using nlohmann::json;
using qvtest::Ip;
using servertest::HostProcess;
using namespace std::chrono_literals;

// The manager's end of NOTIFY_SOCKET: a datagram socket in the home, set in the environment the
// next qvhub started inherits (and taken out again when this goes).
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& dir) : path_(dir + "/notify.sock") {
    // Close-on-exec keeps the listening end out of the qvhub that is started, which gets only the
    // path.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator, so the last byte of the zeroed address is kept back to end the
    // path.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
  }
  // Both variables go, including the WATCHDOG_USEC that a test sets itself, or hosts started by
  // later tests would inherit them.
  ~NotifyListener() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return std::getenv("NOTIFY_SOCKET") != nullptr; }

  // Fills the socket's queue as a manager that stops reading leaves it: datagrams of about 4 KB
  // until it takes no more. Returns how many it took.
  int Fill() {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    const std::string filler(4000, 'f');
    int taken = 0;
    while (::sendto(sender, filler.data(), filler.size(), MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&address), sizeof address) > 0)
      ++taken;
    ::close(sender);
    return taken;
  }
  // Reads what waits, as a manager that reads again; the datagrams that are not filler.
  std::vector<std::string> Drain() {
    std::vector<std::string> messages;
    while (const std::optional<std::string> datagram = Next(0ms)) {
      if (datagram->find("ffff") != 0) messages.push_back(*datagram);
    }
    return messages;
  }

  // The next datagram, nullopt after the time-out.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    // A time-out returns 0 and a failed poll -1; both end as nullopt.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    // One recv takes one datagram, so two messages are never joined.
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }
  // The next datagram that holds `what`, nullopt after the time-out.
  std::optional<std::string> NextWith(const std::string& what, std::chrono::milliseconds timeout) {
    // One deadline covers all the reads: with a time-out of 1 s, an unrelated datagram after 400
    // ms leaves 600 ms for the next.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> datagram = Next(left);
      // Datagrams without the text are dropped and cannot be asked for later, so callers must wait
      // for messages in the order they are sent. An empty Next, by time-out or error, ends the
      // search too.
      if (!datagram || datagram->find(what) != std::string::npos) return datagram;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool IsStatus(const json& e, int linkStatus) {
  // The default of -1 keeps a status event without linkStatus from matching the 3 that callers ask
  // for.
  return e.value("event", "") == "status" && e.value("linkStatus", -1) == linkStatus;
}

// A station of the home's device table, registered with the server at serverIp from stationIp.
qvtest::RawPeer RegisteredStation(const qvtest::TempHome& home, const std::string& stationIp,
                                  const std::string& serverIp) {
  const GUID identity = qv::NewGuid();
  qvtest::AddDevice(qvtest::SqliteNode(home.path() + "/devices.db"), identity,
                    "Station " + stationIp);
  qvtest::RawPeer station;
  // EXPECT is used because ASSERT can only stand in a function that returns void, so a station is
  // returned even after a failure. Waiting for the answer means the server has handled the
  // registration by the time the caller goes on.
  EXPECT_TRUE(station.Connect(stationIp, serverIp));
  EXPECT_TRUE(station.SendRecord(qvtest::MakeRecord(1, identity)));
  EXPECT_TRUE(station.ReceiveRecord(10s)) << "no registration answer";
  return station;
}

TEST(QvhubService, TheEndOfInputDoesNotStopAServiceStation) {
  qvtest::TempHome home;
  const std::string serverIp = Ip("127.60.1.1");
  qvtest::StoreLocalIP(serverIp);
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--service", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  host.CloseInput();
  EXPECT_FALSE(host.Wait(1500ms).has_value()) << "the station ended with its input";
}

struct StopCase {
  // Becomes the suffix of the test's name, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  int signal;
  bool service;
};

class QvhubStopSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(QvhubStopSignal, StopsInOrderAndExitsZeroWellWithinASecond) {
  const StopCase& stop = GetParam();
  qvtest::TempHome home;
  const std::string serverIp = Ip(std::string("127.60.2.") + (stop.service ? "1" : "2"));
  qvtest::StoreLocalIP(serverIp);
  HostProcess host;
  std::vector<std::string> args = {"server", "--json", "--home", home.path()};
  if (stop.service) args.push_back("--service");
  ASSERT_TRUE(host.Start(args));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  qvtest::RawPeer station = RegisteredStation(home, Ip("127.60.2.10"), serverIp);
  // Waiting for the device list makes sure that the signal meets a server which already counts the
  // station among its links.
  ASSERT_TRUE(host.NextEvent("devices", 10s));

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(host.pid(), stop.signal), 0);
  EXPECT_TRUE(station.WaitClosed(1s)) << "the station's link did not close";
  // The wait allows 2 s while the check below allows 1 s from the signal: a stop that takes 1.5 s
  // is reported as too slow, with its exit status still known.
  EXPECT_EQ(host.Wait(2s), 0) << host.Errors();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
}

INSTANTIATE_TEST_SUITE_P(Signals, QvhubStopSignal,
                         ::testing::Values(StopCase{"TermService", SIGTERM, true},
                                           StopCase{"IntService", SIGINT, true},
                                           StopCase{"TermInteractive", SIGTERM, false},
                                           StopCase{"IntInteractive", SIGINT, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QvhubService, HangUpRestartsTheRoleOnTheAddressStoredNow) {
  qvtest::TempHome home;
  const std::string firstIp = Ip("127.60.3.1");
  const std::string secondIp = Ip("127.60.3.2");
  qvtest::StoreLocalIP(firstIp);
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--service", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  qvtest::RawPeer station = RegisteredStation(home, Ip("127.60.3.10"), firstIp);

  // Stored before the signal, because the restart reads the address again.
  qvtest::StoreLocalIP(secondIp);
  ASSERT_EQ(::kill(host.pid(), SIGHUP), 0);
  EXPECT_TRUE(station.WaitClosed(5s)) << "the release did not close the station's link";
  // The first status 3 was already consumed above, so this one comes from the restart; only then
  // are the two addresses tried.
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  qvtest::RawPeer refused;
  EXPECT_FALSE(refused.Connect(Ip("127.60.3.11"), firstIp)) << "still listening on the old one";
  // The returned station is not needed: the checks inside the function prove that the new address
  // registers stations.
  RegisteredStation(home, Ip("127.60.3.12"), secondIp);

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.Wait(5s), 0) << host.Errors();
}

TEST(QvhubService, AnAddressInUseExitsOneWithTheReason) {
  qvtest::TempHome home;
  const std::string serverIp = Ip("127.60.4.1");
  qvtest::StoreLocalIP(serverIp);
  qvtest::RawServer occupant(serverIp);
  ASSERT_TRUE(occupant.ok());
  NotifyListener manager(home.path());
  ASSERT_TRUE(manager.ok());

  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--service", "--home", home.path()}));
  EXPECT_EQ(host.Wait(10s), 1);
  const std::string reason = "cannot listen on " + serverIp + ":5000: Address already in use";
  EXPECT_EQ(host.Errors(), "qvhub: " + reason + "\n");
  const auto status = manager.NextWith("STATUS=", 1s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "STATUS=" + reason);
  // Every later message keeps the reason as the status line (systemctl status shows the last
  // one), with the stop; none says it is ready.
  bool stopping = false;
  while (const auto more = manager.Next(200ms)) {
    EXPECT_EQ(more->find("READY=1"), std::string::npos) << "ready without a role";
    const std::size_t line = more->find("STATUS=");
    if (line != std::string::npos) {
      EXPECT_EQ(more->substr(line), "STATUS=" + reason) << *more;
    }
    stopping = stopping || more->find("STOPPING=1") != std::string::npos;
  }
  EXPECT_TRUE(stopping) << "no STOPPING=1 before the exit";
}

TEST(QvhubService, AnInteractiveStationGivesTheSameReasonAndStaysUp) {
  qvtest::TempHome home;
  const std::string serverIp = Ip("127.60.5.1");
  qvtest::StoreLocalIP(serverIp);
  std::optional<qvtest::RawServer> occupant(std::in_place, serverIp);
  ASSERT_TRUE(occupant->ok());
  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--json", "--home", home.path()}));
  EXPECT_EQ(host.NextEvent("status", 10s),
            (json{{"event", "status"},
                  {"linkStatus", 0},
                  {"reason", "cannot listen on " + serverIp + ":5000: Address already in use"}}));
  occupant.reset();
  ASSERT_TRUE(host.WriteLine("init 1 0"));
  EXPECT_EQ(host.NextEvent("status", 10s), qvtest::ServerStatusEvent());
  ASSERT_TRUE(host.WriteLine("quit"));
  EXPECT_EQ(host.Wait(10s), 0);
}

TEST(QvhubService, TellsTheManagerReadyWithItsStatusThenStopping) {
  qvtest::TempHome home;
  const std::string serverIp = Ip("127.60.6.1");
  qvtest::StoreLocalIP(serverIp);
  NotifyListener manager(home.path());
  ASSERT_TRUE(manager.ok());
  ::setenv("WATCHDOG_USEC", "400000", 1);  // a ping at least every 200 ms

  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--service", "--home", home.path()}));
  const auto ready = manager.NextWith("READY=1", 10s);
  ASSERT_TRUE(ready);
  // Compared whole, so readiness and status must come in one datagram.
  EXPECT_EQ(*ready, "READY=1\nSTATUS=listening on " + serverIp + ":5000, 0 stations linked");
  qvtest::RawPeer station = RegisteredStation(home, Ip("127.60.6.10"), serverIp);
  // NextWith passes over any watchdog pings in between. The wording changes from 0 stations to 1
  // station.
  EXPECT_EQ(manager.NextWith("STATUS=", 5s),
            "STATUS=listening on " + serverIp + ":5000, 1 station linked");
  EXPECT_TRUE(manager.NextWith("WATCHDOG=1", 1s));
  EXPECT_TRUE(manager.NextWith("WATCHDOG=1", 1s)) << "the pings do not go on";

  ASSERT_EQ(::kill(host.pid(), SIGHUP), 0);
  EXPECT_TRUE(manager.NextWith("RELOADING=1", 5s));
  // In the sd_notify protocol a reload ends with a new READY=1. Everything up to RELOADING=1 has
  // been read or dropped, so this cannot be the message from the first start.
  EXPECT_TRUE(manager.NextWith("READY=1", 10s)) << "no readiness after the restart";

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  EXPECT_TRUE(manager.NextWith("STOPPING=1", 5s));
  EXPECT_EQ(host.Wait(5s), 0) << host.Errors();
}

// A manager that stops reading its socket (its queue full) never stops the station: it starts,
// registers stations, answers its control socket and stops on SIGTERM; what could not be told is
// counted, and the readiness reaches the manager once it reads again.
TEST(QvhubService, AFullNotifySocketNeverHoldsTheStation) {
  qvtest::TempHome home;
  const std::string serverIp = Ip("127.60.7.1");
  qvtest::StoreLocalIP(serverIp);
  NotifyListener manager(home.path());
  ASSERT_TRUE(manager.ok());
  ASSERT_GT(manager.Fill(), 0);

  HostProcess host;
  ASSERT_TRUE(host.Start({"server", "--service", "--json", "--home", home.path()}));
  ASSERT_TRUE(host.NextEvent([](const json& e) { return IsStatus(e, 3); }, 10s));
  qvtest::RawPeer station = RegisteredStation(home, Ip("127.60.7.10"), serverIp);
  HostProcess ctl;
  ASSERT_TRUE(ctl.Start({"ctl", "--json", "--home", home.path(), "metrics"}));
  const auto metrics = ctl.NextEvent("metrics", 5s);
  ASSERT_TRUE(metrics) << "the station does not answer its control socket";
  const std::string text = metrics->at("text");
  EXPECT_NE(text.find("\nqvhub_service_notifications_dropped_total "), std::string::npos) << text;
  EXPECT_EQ(text.find("\nqvhub_service_notifications_dropped_total 0\n"), std::string::npos)
      << text;
  EXPECT_EQ(ctl.Wait(5s), 0);

  // Read again, the manager learns the readiness (sent again with the next tick).
  manager.Drain();
  const auto ready = manager.NextWith("READY=1", 3s);
  ASSERT_TRUE(ready) << "the readiness never came";
  EXPECT_NE(ready->find("STATUS=listening on " + serverIp + ":5000"), std::string::npos) << *ready;

  ASSERT_GT(manager.Fill(), 0);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.Wait(5s), 0) << host.Errors();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
}

}  // namespace
