// The server role with the fast pacing profile: every station's records reach the owner in
// arrival order, registrations are answered in the order they came, a broadcast and a probe go
// without their pauses, the idle workers sleep, and a hub destroyed under load stops at once.
// The bounds below are what the described pauses alone would take (or a fraction of it), not
// speed goals: those live in the benchmarks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/settings.h>
#include "tests/server/server_rig.h"
#include "tests/support/test_net.h"
#include "tests/support/wire_codes.h"

namespace {

using qvtest::MakeRecord;
using servertest::ServerRig;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void StoreFastPacing() {
  ASSERT_EQ(settings::WritePacingSettings(*settings::PacingProfileNamed("fast")), ERROR_SUCCESS);
}

GUID StationId(int station) {
  GUID id = qvtest::GuidOf("fa570000-0000-4000-8000-000000000000");
  id.Data1 += static_cast<std::uint32_t>(station);
  return id;
}

class ServerFastPacing : public testing::TestWithParam<qvtest::Wire> {};

TEST_P(ServerFastPacing, EveryStationsRecordsReachTheOwnerInArrivalOrder) {
  ServerRig rig(80, GetParam());
  StoreFastPacing();
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  constexpr int kStations = 4, kEach = 50;
  std::vector<qvtest::RawPeer> stations;
  for (int s = 1; s <= kStations; ++s) {
    auto peer = rig.Connect(s);
    ASSERT_TRUE(peer);
    stations.push_back(std::move(*peer));
  }
  for (int n = 0; n < kEach; ++n) {
    for (int s = 0; s < kStations; ++s) {
      tagQVELCTaskCmdInfo record = MakeRecord(5, StationId(s));
      record.guidTask.Data1 = static_cast<std::uint32_t>(n);
      ASSERT_TRUE(stations[static_cast<std::size_t>(s)].SendRecord(record));
    }
  }
  // The described pacing would take 100 s for these 200.
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, kStations * kEach, 20s));
  std::map<std::uint32_t, std::vector<std::uint32_t>> sequences;
  for (const tagQVELCTaskCmdInfo& record : rig.OwnerRecords())
    sequences[record.guidDevice.Data1].push_back(record.guidTask.Data1);
  ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kStations));
  std::vector<std::uint32_t> inOrder(kEach);
  for (int n = 0; n < kEach; ++n)
    inOrder[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(n);
  for (const auto& [station, sequence] : sequences)
    EXPECT_EQ(sequence, inOrder) << "station " << std::hex << station;
}

TEST_P(ServerFastPacing, RegistrationsAreAnsweredInArrivalOrderWithoutThePauses) {
  ServerRig rig(81, GetParam());
  constexpr int kStations = 20;
  for (int s = 0; s < kStations; ++s)
    qvtest::AddDevice(rig.Node(), StationId(s), "Fast " + std::to_string(s));
  StoreFastPacing();
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  std::vector<qvtest::RawPeer> stations;
  std::vector<SOCKET> sockets(kStations);
  for (int s = 0; s < kStations; ++s) {
    auto peer = rig.Connect(s + 1, &sockets[static_cast<std::size_t>(s)]);
    ASSERT_TRUE(peer);
    stations.push_back(std::move(*peer));
  }
  const auto start = Clock::now();
  for (int s = 0; s < kStations; ++s)
    ASSERT_TRUE(stations[static_cast<std::size_t>(s)].SendRecord(MakeRecord(1, StationId(s))));
  for (auto& station : stations) {
    const auto answer = rig.Receive(station, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->nCmd, wire::kInitAnswer);
  }
  // The registration pauses alone would take 8 s, the described worker 18 s.
  EXPECT_LT(Clock::now() - start, 8s);
  ASSERT_TRUE(rig.WaitForLines(kStations));

  // The answers' lines follow the order the registrations were read in (the receive trace).
  std::vector<std::string> expected;
  static const std::regex station(R"(Accept client is ([0-9a-f-]{36}),)");
  for (const std::string& line :
       servertest::TraceLinesWithoutStamps(rig.Home(), "testrecevie.log")) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, station)) << line;
    const int s =
        static_cast<int>(qvtest::GuidOf(match[1].str().c_str()).Data1 - StationId(0).Data1);
    ASSERT_TRUE(s >= 0 && s < kStations) << line;
    expected.push_back(ServerRig::LinkLine("IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS",
                                           "Fast " + std::to_string(s), rig.StationIp(s + 1),
                                           sockets[static_cast<std::size_t>(s)]));
  }
  EXPECT_EQ(rig.infoLines, expected);
}

TEST_P(ServerFastPacing, RecordsAfterARegistrationReachTheOwnerOnlyOnceItIsAnswered) {
  // Registrations and records of several stations in one stream each, handed to the owner
  // back to back: the worker keeps the queue's order across both kinds, whatever way the
  // hand-off waits.
  ServerRig rig(85, GetParam());
  constexpr int kStations = 6, kEach = 40;
  for (int s = 0; s < kStations; ++s)
    qvtest::AddDevice(rig.Node(), StationId(s), "Ordered " + std::to_string(s));
  StoreFastPacing();
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  std::vector<qvtest::RawPeer> stations;
  std::vector<std::string> registered;  // each station's dialog line for its answer
  for (int s = 0; s < kStations; ++s) {
    SOCKET sock = INVALID_SOCKET;
    auto peer = rig.Connect(s + 1, &sock);
    ASSERT_TRUE(peer);
    stations.push_back(std::move(*peer));
    registered.push_back(ServerRig::LinkLine("IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS",
                                             "Ordered " + std::to_string(s), rig.StationIp(s + 1),
                                             sock));
  }
  // What the dialog had shown when each record reached the owner.
  std::vector<std::pair<tagQVELCTaskCmdInfo, std::size_t>> arrivals;
  rig.Owner().on_notification = [&](const qvtest::OwnerWindow::Notification& n) {
    if (n.record) arrivals.emplace_back(*n.record, rig.infoLines.size());
  };
  // Each station: its registration, half its records, registered again, the other half.
  for (int n = 0; n < kEach; ++n) {
    for (int s = 0; s < kStations; ++s) {
      auto& station = stations[static_cast<std::size_t>(s)];
      if (n == 0 || n == kEach / 2) {
        ASSERT_TRUE(station.SendRecord(MakeRecord(1, StationId(s))));
      }
      tagQVELCTaskCmdInfo record = MakeRecord(5, StationId(s));
      record.guidTask.Data1 = static_cast<std::uint32_t>(n);
      ASSERT_TRUE(station.SendRecord(record));
    }
  }
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, kStations * kEach, 20s));
  for (auto& station : stations) {
    for (int answer = 0; answer < 2; ++answer) {
      const auto received = rig.Receive(station, 10s);
      ASSERT_TRUE(received);
      EXPECT_EQ(received->nCmd, wire::kInitAnswer);
    }
  }
  std::map<std::uint32_t, std::uint32_t> next;
  for (const auto& [record, linesShown] : arrivals) {
    const int s = static_cast<int>(record.guidDevice.Data1 - StationId(0).Data1);
    ASSERT_TRUE(s >= 0 && s < kStations);
    const std::uint32_t n = record.guidTask.Data1;
    EXPECT_EQ(n, next[record.guidDevice.Data1]++) << "station " << s;
    const auto shown = std::count(rig.infoLines.begin(),
                                  rig.infoLines.begin() + static_cast<std::ptrdiff_t>(linesShown),
                                  registered[static_cast<std::size_t>(s)]);
    EXPECT_EQ(shown, n < kEach / 2 ? 1 : 2) << "station " << s << ", record " << n;
  }
}

TEST_P(ServerFastPacing, ABroadcastAndAProbeGoWithoutTheirPauses) {
  ServerRig rig(82, GetParam());
  StoreFastPacing();
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  constexpr int kStations = 10;
  std::vector<qvtest::RawPeer> stations;
  for (int s = 1; s <= kStations; ++s) {
    auto peer = rig.Connect(s);
    ASSERT_TRUE(peer);
    stations.push_back(std::move(*peer));
  }
  // Described, each would take 4 s (400 ms a station).
  const tagQVELCTaskCmdInfo notice = MakeRecord(wire::kNotifyAll);
  auto start = Clock::now();
  EXPECT_EQ(rig.Hub().SendMessageToAll(notice), 1);
  EXPECT_LT(Clock::now() - start, 1s);
  for (auto& station : stations)
    EXPECT_EQ(station.ReceiveRecord(2s), notice);

  stations.back().Reset();
  std::this_thread::sleep_for(100ms);  // the reset is in before the probe, its event not handled
  start = Clock::now();
  rig.Hub().SendTestLiveMessage();
  EXPECT_LT(Clock::now() - start, 1s);
  stations.pop_back();
  for (auto& station : stations)
    EXPECT_EQ(station.ReceiveRecord(2s), MakeRecord(wire::kTestLive));
  EXPECT_EQ(rig.Peer().Links().Count(), kStations - 1);
  EXPECT_EQ(rig.Owner().SeenOf(WM_QVEL_DEAD_STATIONS).size(), 1u);
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_P(ServerFastPacing, IdleWorkersSleepInsteadOfSpinning) {
  ServerRig rig(83, GetParam());
  StoreFastPacing();
  ASSERT_EQ(rig.Start(), LINKSTATUS_ALL);
  auto station = rig.Connect(1);
  ASSERT_TRUE(station && station->SendRecord(MakeRecord(5, StationId(1))));
  ASSERT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 1));
  // Both workers wait with nothing to do; a worker that spun would burn the whole half second.
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(ProcessCpuSeconds() - before, 0.1);
  // And the next record is still handled as it comes.
  ASSERT_TRUE(station->SendRecord(MakeRecord(6, StationId(1))));
  EXPECT_TRUE(rig.WaitForOwner(WM_QVEL_SERVER_COMMAND, 2, 2s));
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerFastPacing,
                         testing::Values(qvtest::Wire::kPlain, qvtest::Wire::kTls),
                         [](const auto& info) {
                           return std::string(qvtest::WireName(info.param));
                         });

TEST(ServerFastPacingStop, AHubDestroyedUnderLoadStopsAtOnce) {
  qvtest::TempHome home;
  const std::string serverIp = qvtest::Ip("127.20.84.1");
  qvtest::StoreLocalIP(serverIp);
  StoreFastPacing();
  qvtest::HubUnderTest t(home);
  ASSERT_TRUE(t.created);
  // An owner that takes a moment over each record, so that the stations' records wait in the
  // queue however fast the hand-off is.
  t.owner.on_notification = [](const qvtest::OwnerWindow::Notification&) {
    std::this_thread::sleep_for(200us);
  };
  ASSERT_EQ(t.hub->InitLocalSocket(1, 0), LINKSTATUS_ALL);
  constexpr int kStations = 8;
  std::vector<qvtest::RawPeer> stations(kStations);
  for (int s = 0; s < kStations; ++s) {
    ASSERT_TRUE(stations[static_cast<std::size_t>(s)].Connect(
        qvtest::Ip("127.20.84." + std::to_string(s + 2)), serverIp));
  }
  ASSERT_TRUE(qvtest::PumpUntil([&] { return t.hub->LinkInfoSnapshot().size() == kStations; }, 5s));
  // Every station writes records as fast as the hub takes them until the end of the test; a
  // record that went out in part is completed first, so that the streams stay whole.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const MessageImage image = EncodeMessage(MakeRecord(5, StationId(0)));
    std::vector<std::size_t> offsets(kStations, 0);
    while (flooding) {
      for (std::size_t s = 0; s < stations.size(); ++s) {
        const ssize_t sent = ::send(stations[s].fd(), image.data() + offsets[s],
                                    image.size() - offsets[s], MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) offsets[s] = (offsets[s] + static_cast<std::size_t>(sent)) % image.size();
      }
    }
  });
  qvtest::PumpUntil([] { return false; }, 300ms);
  const std::size_t handled = t.owner.SeenOf(WM_QVEL_SERVER_COMMAND).size();
  const int queued = CQVELSocketCtrlWndTestPeer(*t.hub).ServerQueue().Count();
  const auto start = Clock::now();
  t.hub.reset();
  const auto took = Clock::now() - start;
  flooding = false;
  flood.join();
  EXPECT_GT(handled, 100u) << "the hub was not under load";
  EXPECT_GT(queued, 0);
  // The described worker would finish its 400 ms pause first.
  EXPECT_LT(took, 300ms);
  // The records still queued were dropped, not handed to the owner on the way out.
  EXPECT_LE(t.owner.SeenOf(WM_QVEL_SERVER_COMMAND).size(), handled + 1);
}

}  // namespace
