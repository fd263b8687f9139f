// The soak run (./qv soak [MINUTES]): a main server, a backup server and six client stations,
// each a qvhub process on a host of its own (network namespaces, netns.sh) or, where namespaces
// cannot be made, on loopback addresses of this process. For MINUTES the stations send records
// while, one episode after the other, stations are cut off from the main server (and found dead
// by the keep-alive), stations quit and start again, the backup server orders every station off
// its main link and back, and the main server stops and starts again; on loopback, where nothing
// can be cut off, the main server is frozen for a while instead.
//
// Checked at the end: every record whose send returned 1 reached the owner of exactly one server
// exactly once, and no record whose send returned 0 (the failure reported to the station's host)
// reached one; every cut-off station was found dead within 30 s; and at every moment of full
// strength each process (each run of it, for those that were restarted) has the same descriptors
// open as at its first, and its memory (VmRSS) has not grown by more than kRssGrowthKb since its
// first after warming up. The figures
// are printed and written to build/soak/soak-summary.txt.
//
// Not part of the test suite (it takes as long as it is told); it needs root for namespaces and
// runs on loopback without them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/network/netns_hosts.h"
#include "tests/support/test_net.h"

namespace {

using faulttest::EventIs;
using faulttest::Host;
using faulttest::HostHome;
using faulttest::json;
using faulttest::RecordJson;
using faulttest::SequenceGuid;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStations = 6;
constexpr auto kSendEvery = 4s;  // per station: 1.5 records a second in all, within the
                                 // described pace of the main server's worker
constexpr auto kFoundWithin = 30s;
constexpr long kRssGrowthKb = 4096;
constexpr int kRecordCommand = 80;

int minutes = 30;
bool forceLoopback = false;  // --loopback: no namespaces even where they can be made
bool useNamespaces = false;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One sample of a process at full strength.
struct Sample {
  double at = 0;  // seconds since the start
  long rssKb = 0;
  int descriptors = 0;
};

struct Process {
  std::string name;
  std::unique_ptr<Host> host;
  std::vector<Sample> samples;
};

struct Station {
  int index = 0;  // 1..kStations
  std::string name;
  GUID guid;
  std::string ip;
  bool retries = false;  // Reconnect main and backup on
  std::unique_ptr<HostHome> home;
  Process process;
  std::size_t cursor = 0;  // events of the current process read so far
  int linkStatus = 0;      // the last status event's
  bool sending = true;
  Clock::time_point nextSend;
  std::uint32_t nextSequence = 0;
  int generations = 1;  // processes started for it
};

struct Record {
  int station = 0;
  bool accepted = false;  // the send returned 1
  int deliveries = 0;     // owner notifications of any server
  int toMain = 0, toBackup = 0;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (useNamespaces) {
      ASSERT_EQ(netnstest::NetnsScript("up", std::to_string(kStations)), 0);
      mainIp_ = netnstest::kMainIp;
      backIp_ = netnstest::kBackupIp;
    } else {
      mainIp_ = qvtest::Ip("127.91.1.1");
      backIp_ = qvtest::Ip("127.91.1.2");
    }
    for (int i = 1; i <= kStations; ++i) {
      auto station = std::make_unique<Station>();
      station->index = i;
      station->name = "Soak-" + std::to_string(i);
      station->guid = SequenceGuid(static_cast<std::uint32_t>(0x50a40000 + i));
      station->ip = useNamespaces ? "10.99.1." + std::to_string(i)
                                  : qvtest::Ip("127.91.2." + std::to_string(i));
      station->retries = i <= kStations / 2;
      station->home = std::make_unique<HostHome>();
      station->process.name = station->name;
      for (const HostHome* home : {&mainHome_, &backHome_}) {
        ASSERT_TRUE(faulttest::Admin({"devices", "add", station->name, "--guid",
                                      GuidToString(station->guid), "--db", Db(*home)}));
      }
      ASSERT_TRUE(faulttest::Admin({"config", "client", "1", "--server-ip", mainIp_,
                                    "--back-server-ip", backIp_, "--client-ip", station->ip,
                                    "--name", station->name, "--home", station->home->path()}));
      if (station->retries) {
        ASSERT_TRUE(faulttest::Admin({"config", "reconnect", "--main", "on", "--backup", "on",
                                      "--first-delay", "1000", "--max-delay", "8000", "--home",
                                      station->home->path()}));
      }
      stations_.push_back(std::move(station));
    }
    ASSERT_TRUE(
        faulttest::Admin({"config", "server", "--local-ip", mainIp_, "--home", mainHome_.path()}));
    ASSERT_TRUE(
        faulttest::Admin({"config", "server", "--local-ip", backIp_, "--home", backHome_.path()}));
  }

  void TearDown() override {
    for (auto& station : stations_) {
      if (station->process.host) station->process.host->Kill();
    }
    for (Process* server : {&main_, &back_}) {
      if (server->host) server->host->Kill();
    }
    if (useNamespaces) {
      EXPECT_EQ(netnstest::NetnsScript("down"), 0);
    }
  }

  static std::string Db(const HostHome& home) { return home.DefaultDb(); }

  bool Start(Host& host, const std::string& where, const std::vector<std::string>& args) {
    return useNamespaces ? netnstest::StartIn(where, host, args) : host.Start(args);
  }

  void StartServer(Process& server, const HostHome& home, const char* where) {
    // The old process's events stay counted (its records were delivered), and its figures.
    if (server.host) {
      retired_.push_back(std::move(server));
      server.name = retired_.back().name;
      retired_.back().name += " (run " + std::to_string(retired_.size()) + ")";
    }
    server.host = std::make_unique<Host>();
    server.samples.clear();
    ASSERT_TRUE(
        Start(*server.host, where, {"server", "--json", "--home", home.path(), "--db", Db(home)}));
    const auto status = server.host->WaitFor(EventIs("status"), 30s);
    ASSERT_TRUE(status && status->at("linkStatus") == 3) << server.name;
    serverCursors_[server.host.get()] = 0;
  }

  void StartStation(Station& station) {
    station.process.host = std::make_unique<Host>();
    station.process.samples.clear();
    station.cursor = 0;
    station.linkStatus = 0;
    ASSERT_TRUE(Start(
        *station.process.host, "s" + std::to_string(station.index),
        {"client", "--set", "1", "--json", "--home", station.home->path(), "--db", Db(mainHome_)}));
    station.nextSend = Clock::now() + kSendEvery;
  }

  // Reads every host's output and takes what it says: deliveries, link status.
  void Pump() {
    std::vector<std::pair<Host*, bool>> servers;
    for (auto& retired : retired_)
      servers.emplace_back(retired.host.get(), false);
    if (main_.host) servers.emplace_back(main_.host.get(), false);
    if (back_.host) servers.emplace_back(back_.host.get(), true);
    for (auto& [host, isBackup] : servers) {
      host->Pump();
      std::size_t& cursor = serverCursors_[host];
      const auto& events = host->events();
      for (; cursor < events.size(); ++cursor) {
        const json& event = events[cursor];
        if (!EventIs("owner", "msg", 9035)(event)) continue;
        const json& record = event.at("record");
        if (record.value("nCmd", 0) != kRecordCommand) continue;
        const auto sequence = faulttest::SequenceOf(record.value("guidTask", ""));
        if (!sequence) continue;
        Record& kept = records_[*sequence];
        ++kept.deliveries;
        ++(isBackup ? kept.toBackup : kept.toMain);
      }
    }
    for (auto& station : stations_) {
      if (!station->process.host) continue;
      Host& host = *station->process.host;
      host.Pump();
      const auto& events = host.events();
      for (; station->cursor < events.size(); ++station->cursor) {
        const json& event = events[station->cursor];
        if (EventIs("status")(event)) station->linkStatus = event.at("linkStatus").get<int>();
      }
    }
  }

  // Sends the records that are due; pumps the rest of the time.
  void Traffic() {
    for (auto& station : stations_) {
      if (!station->sending || !station->process.host || Clock::now() < station->nextSend) continue;
      const std::uint32_t sequence =
          (static_cast<std::uint32_t>(station->index) << 24) | station->nextSequence++;
      Record& record = records_[sequence];
      record.station = station->index;
      const auto value = station->process.host->Call(
          "send " + RecordJson(kRecordCommand, station->guid, SequenceGuid(sequence)), 30s);
      record.accepted = value && *value == 1;
      ++(record.accepted ? sent_ : failedSends_);
      std::uniform_int_distribution<int> spread(-500, 500);
      station->nextSend = Clock::now() + kSendEvery + std::chrono::milliseconds(spread(random_));
    }
    Pump();
  }

  // Runs the traffic until done() holds or the time is up; false on time-out.
  bool RunUntil(const std::function<bool()>& done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      Traffic();
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  void RunFor(Clock::duration time) {
    RunUntil([] { return false; }, time);
  }

  // The stations stop sending; true once every record they sent that was accepted has reached
  // a server's owner.
  bool Quiesce(const std::vector<Station*>& quiet) {
    for (Station* station : quiet)
      station->sending = false;
    const bool drained = RunUntil(
        [&] {
          for (const auto& [sequence, record] : records_) {
            for (Station* station : quiet) {
              if (record.station == station->index && record.accepted && record.deliveries == 0)
                return false;
            }
          }
          return true;
        },
        120s);
    if (!drained) ++stalls_;
    return drained;
  }
  void Resume(const std::vector<Station*>& stations) {
    for (Station* station : stations) {
      station->sending = true;
      station->nextSend = Clock::now() + std::chrono::milliseconds(random_() % 2000);
    }
  }
  std::vector<Station*> All() {
    std::vector<Station*> all;
    for (auto& station : stations_)
      all.push_back(station.get());
    return all;
  }

  bool AllLinked() {
    for (auto& station : stations_) {
      if (station->linkStatus != 3) return false;
    }
    return true;
  }

  // A command of the backup server's host to every station (drop 20, re-link 21).
  void BackupOrders(int nCmd) {
    EXPECT_EQ(back_.host->Call("send " + RecordJson(nCmd, GUID{}), 60s), 1) << nCmd;
  }

  // Back to full strength: every station linked to both servers (a re-link order for those
  // that do not retry), then every long-lived process sampled.
  void FullStrength() {
    if (!RunUntil([&] { return AllLinked(); }, 20s)) {
      BackupOrders(21);
      if (!RunUntil([&] { return AllLinked(); }, 60s)) {
        ++notLinked_;
        return;
      }
    }
    // The server's table is up to date once the registrations were handled.
    RunUntil(
        [&] {
          const auto mainLinks = main_.host->Links();
          const auto backLinks = back_.host->Links();
          return mainLinks && backLinks && mainLinks->size() == stations_.size() &&
                 backLinks->size() == stations_.size();
        },
        30s);
    const double at = Seconds(Clock::now() - start_);
    std::vector<Process*> processes = {&main_, &back_};
    for (auto& station : stations_)
      processes.push_back(&station->process);
    // A trace line or a database call holds a descriptor for a moment: the fewest seen over a
    // second is what a process keeps open.
    std::vector<int> fewest(processes.size(), -1);
    for (int round = 0; round < 10; ++round) {
      for (std::size_t i = 0; i < processes.size(); ++i) {
        const int open = faulttest::OpenDescriptors(processes[i]->host->pid());
        if (fewest[i] < 0 || open < fewest[i]) fewest[i] = open;
      }
      RunFor(100ms);
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
      const int pid = processes[i]->host->pid();
      processes[i]->samples.push_back({at, faulttest::MemoryKb(pid, "VmRSS"), fewest[i]});
    }
    ++fullStrength_;
  }

  // ---- the episodes ----

  // A station cut off from the main server (every packet dropped): both ends find the link
  // dead, the station's records go to the backup, and after the heal it links again.
  void CutOff(Station& station) {
    Quiesce({&station});
    const std::size_t mark = main_.host->Mark();
    ASSERT_EQ(netnstest::NetnsScript("partition", std::to_string(station.index)), 0);
    const auto cut = Clock::now();
    std::optional<double> serverFound, stationFound;
    const std::string line = "Device " + station.name + " (" + station.ip;
    RunUntil(
        [&] {
          if (!serverFound) {
            const auto& events = main_.host->events();
            for (std::size_t i = mark; i < events.size(); ++i) {
              if (EventIs("linkinfo")(events[i]) &&
                  events[i].at("text").get<std::string>().rfind(line, 0) == 0 &&
                  events[i].at("text").get<std::string>().find("disconnected") !=
                      std::string::npos) {
                serverFound = Seconds(Clock::now() - cut);
              }
            }
          }
          if (!stationFound && (station.linkStatus == 1 || station.linkStatus == 0)) {
            stationFound = Seconds(Clock::now() - cut);
          }
          return serverFound && stationFound;
        },
        60s);
    serverDetections_.push_back(serverFound.value_or(-1));
    stationDetections_.push_back(stationFound.value_or(-1));
    // Its records go over the backup meanwhile.
    Resume({&station});
    RunFor(10s);
    ASSERT_EQ(netnstest::NetnsScript("heal"), 0);
    ++cutOffs_;
  }

  // The main server frozen (loopback: nothing can be cut off): its links stay, the records wait
  // in the sockets and arrive once it runs again.
  void Freeze() {
    ::kill(main_.host->pid(), SIGSTOP);
    RunFor(15s);
    ::kill(main_.host->pid(), SIGCONT);
    ++freezes_;
  }

  // A station quits and starts again.
  void Churn(Station& station) {
    Quiesce({&station});
    EXPECT_EQ(station.process.host->Quit(), 0) << station.name;
    RunFor(std::chrono::milliseconds(1000 + random_() % 2000));
    ++station.generations;
    station.process.name = station.name + " (run " + std::to_string(station.generations) + ")";
    StartStation(station);
    Resume({&station});
    ++churns_;
  }

  // The backup server orders every station off its main link, then back.
  void FailoverByOrder() {
    Quiesce(All());
    BackupOrders(20);
    RunUntil(
        [&] {
          for (auto& station : stations_) {
            if (station->linkStatus != 1) return false;
          }
          return true;
        },
        30s);
    Resume(All());
    RunFor(15s);
    BackupOrders(21);
    ++failovers_;
    ++relinks_;
  }

  // The station's host releases both links (as an operator would): its sends fail and say so,
  // and none of those records reaches a server; then it links again.
  void Isolate(Station& station) {
    Quiesce({&station});
    EXPECT_EQ(station.process.host->Call("release 0"), nullptr);
    RunUntil([&] { return station.linkStatus == 0; }, 10s);
    Resume({&station});
    RunUntil([&] { return failedSends_ >= isolatedSends_ + 3; }, 30s);
    isolatedSends_ = failedSends_;
    station.sending = false;
    EXPECT_EQ(station.process.host->Call("init 0 1", 60s), 3) << station.name;
    Resume({&station});
    ++isolations_;
  }

  // The main server stops in order and starts again: the stations' records go to the backup
  // meanwhile.
  void MainRestart() {
    Quiesce(All());
    EXPECT_EQ(main_.host->Quit(), 0);
    // A record sent before a station has taken the close would go into a link already gone.
    RunUntil(
        [&] {
          for (auto& station : stations_) {
            if (station->linkStatus != 1) return false;
          }
          return true;
        },
        30s);
    Resume(All());
    RunFor(10s);
    StartServer(main_, mainHome_, "m");
    ++restarts_;
  }

  std::string Report();
  void CheckFlat(const Process& process, std::vector<std::string>* problems);

  std::mt19937 random_{20240501};
  std::string mainIp_, backIp_;
  HostHome mainHome_, backHome_;
  Process main_{"main server", nullptr, {}};
  Process back_{"backup server", nullptr, {}};
  std::vector<Process> retired_;  // main servers that were restarted
  std::map<Host*, std::size_t> serverCursors_;
  std::vector<std::unique_ptr<Station>> stations_;
  std::map<std::uint32_t, Record> records_;
  Clock::time_point start_ = Clock::now();
  int sent_ = 0, failedSends_ = 0, stalls_ = 0, notLinked_ = 0, fullStrength_ = 0;
  int cutOffs_ = 0, freezes_ = 0, churns_ = 0, failovers_ = 0, relinks_ = 0, restarts_ = 0;
  int isolations_ = 0, isolatedSends_ = 0;
  std::vector<double> serverDetections_, stationDetections_;
};

void Soak::CheckFlat(const Process& process, std::vector<std::string>* problems) {
  if (process.samples.size() < 2) return;
  const Sample& first = process.samples.front();
  const Sample& warm = process.samples[1];
  for (const Sample& sample : process.samples) {
    if (sample.descriptors != first.descriptors) {
      problems->push_back(process.name + ": " + std::to_string(sample.descriptors) +
                          " descriptors at " + std::to_string(static_cast<int>(sample.at)) +
                          " s, " + std::to_string(first.descriptors) + " at first");
      break;
    }
  }
  const Sample& last = process.samples.back();
  if (last.rssKb - warm.rssKb > kRssGrowthKb) {
    problems->push_back(process.name + ": VmRSS grew from " + std::to_string(warm.rssKb) + " to " +
                        std::to_string(last.rssKb) + " KiB");
  }
}

std::string Soak::Report() {
  const auto range = [](const std::vector<double>& values) {
    if (values.empty()) return std::string("-");
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    double sum = 0;
    for (double v : values)
      sum += v;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f s", *low, sum / values.size(), *high);
    return std::string(text);
  };
  int toMain = 0, toBackup = 0, lost = 0, duplicated = 0, failedButDelivered = 0;
  for (const auto& [sequence, record] : records_) {
    toMain += record.toMain;
    toBackup += record.toBackup;
    if (record.accepted && record.deliveries == 0) ++lost;
    if (record.deliveries > 1) ++duplicated;
    if (!record.accepted && record.station != 0 && record.deliveries > 0) ++failedButDelivered;
  }
  std::string out;
  const auto line = [&](const std::string& what, const std::string& value) {
    out += "  " + what + std::string(what.size() < 44 ? 44 - what.size() : 1, ' ') + value + "\n";
  };
  out += "soak: " + std::to_string(minutes) + " minutes, " +
         (useNamespaces ? "network namespaces" : "loopback") + ", " + std::to_string(kStations) +
         " stations\n";
  line("records sent (send returned 1)", std::to_string(sent_));
  line("sends reported failed to the host (0)", std::to_string(failedSends_));
  line("records at the main server's owner", std::to_string(toMain));
  line("records at the backup server's owner", std::to_string(toBackup));
  line("records lost", std::to_string(lost));
  line("records delivered twice", std::to_string(duplicated));
  line("failed sends that were delivered", std::to_string(failedButDelivered));
  line("stations cut off and found dead", std::to_string(cutOffs_));
  line("  found by the server (min / mean / max)", range(serverDetections_));
  line("  found by the station (min / mean / max)", range(stationDetections_));
  line("main server frozen", std::to_string(freezes_));
  line("station restarts", std::to_string(churns_));
  line("failovers and re-links by order", std::to_string(failovers_));
  line("stations whose host released both links", std::to_string(isolations_));
  line("main server restarts", std::to_string(restarts_));
  line("moments of full strength sampled", std::to_string(fullStrength_));
  line("quiet periods that did not drain", std::to_string(stalls_));
  line("returns to full strength that failed", std::to_string(notLinked_));
  const auto figures = [&](const Process& process) {
    if (process.samples.empty()) return;
    long peak = 0;
    for (const Sample& sample : process.samples)
      peak = std::max(peak, sample.rssKb);
    const Sample& base = process.samples.size() > 1 ? process.samples[1] : process.samples[0];
    line(process.name + ": VmRSS warm / last / peak",
         std::to_string(base.rssKb) + " / " + std::to_string(process.samples.back().rssKb) + " / " +
             std::to_string(peak) + " KiB");
    line(process.name + ": descriptors first / last",
         std::to_string(process.samples.front().descriptors) + " / " +
             std::to_string(process.samples.back().descriptors));
  };
  for (const Process& retired : retired_)
    figures(retired);
  figures(main_);
  figures(back_);
  for (auto& station : stations_)
    figures(station->process);
  return out;
}

TEST_F(Soak, EveryRecordArrivesOrIsReportedFailedAndNothingGrows) {
  StartServer(main_, mainHome_, "m");
  StartServer(back_, backHome_, "b");
  for (auto& station : stations_)
    StartStation(*station);
  start_ = Clock::now();
  FullStrength();
  ASSERT_EQ(fullStrength_, 1) << "the network never came to full strength";

  const auto end = start_ + std::chrono::minutes(minutes);
  int episode = 0;
  while (Clock::now() < end && !HasFatalFailure()) {
    RunFor(std::chrono::seconds(10 + random_() % 10));
    Station& station = *stations_[random_() % stations_.size()];
    switch (episode++ % 12) {
      case 0:
      case 3:
      case 6:
      case 9:
        if (useNamespaces) {
          CutOff(station);
        } else {
          Freeze();
        }
        break;
      case 1:
      case 4:
      case 7:
      case 10:
        Churn(station);
        break;
      case 2:
      case 8:
        FailoverByOrder();
        break;
      case 5:
        Isolate(station);
        break;
      case 11:
        MainRestart();
        break;
    }
    FullStrength();
    std::printf("soak: %.0f s, episode %d, %d records sent\n", Seconds(Clock::now() - start_),
                episode, sent_);
    std::fflush(stdout);
  }
  // Everything sent has arrived before the figures are taken.
  Quiesce(All());

  const std::string report = Report();
  std::fputs(report.c_str(), stdout);
  std::filesystem::create_directories("soak");
  std::ofstream("soak/soak-summary.txt") << report;

  for (const auto& [sequence, record] : records_) {
    if (record.accepted) {
      EXPECT_EQ(record.deliveries, 1)
          << "record " << (sequence & 0xffffff) << " of station " << record.station;
    } else {
      EXPECT_EQ(record.deliveries, 0)
          << "a failed send of station " << record.station << " reached a server (record "
          << (sequence & 0xffffff) << ")";
    }
  }
  for (double seconds : serverDetections_) {
    EXPECT_GE(seconds, 0) << "the main server never found a cut-off station";
    EXPECT_LE(seconds, Seconds(kFoundWithin));
  }
  for (double seconds : stationDetections_) {
    EXPECT_GE(seconds, 0) << "a cut-off station never found its main link dead";
    EXPECT_LE(seconds, Seconds(kFoundWithin));
  }
  EXPECT_EQ(stalls_, 0);
  EXPECT_EQ(notLinked_, 0);
  std::vector<std::string> problems;
  for (const Process& retired : retired_)
    CheckFlat(retired, &problems);
  CheckFlat(main_, &problems);
  CheckFlat(back_, &problems);
  for (auto& station : stations_)
    CheckFlat(station->process, &problems);
  for (const std::string& problem : problems)
    ADD_FAILURE() << problem;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      minutes = std::atoi(argv[++i]);
    } else if (arg == "--loopback") {
      forceLoopback = true;
    } else {
      std::fprintf(stderr, "usage: soak_run [--minutes N] [--loopback]\n");
      return 2;
    }
  }
  if (minutes < 1) {
    std::fprintf(stderr, "soak: MINUTES must be 1 or more\n");
    return 2;
  }
  useNamespaces = !forceLoopback && netnstest::NetnsScript("check") == 0;
  if (!useNamespaces && !forceLoopback) {
    std::printf(
        "soak: network namespaces cannot be made here (see above): on loopback, with the "
        "main server frozen instead of stations cut off\n");
  }
  // Whatever happens, the run ends and leaves no namespace behind.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(minutes + 15));
    std::fprintf(stderr, "soak: still running %d minutes after its time, stopped\n", 15);
    if (useNamespaces) netnstest::NetnsScript("down");
    std::_Exit(1);
  }).detach();
  const int result = RUN_ALL_TESTS();
  if (useNamespaces && netnstest::NetnsScript("down") != 0) return 1;
  return result;
}
