// A station that floods a server host with 100,000 records while other stations register and
// are served. The server's worker handles about two messages a second, so back-pressure must keep
// the rest of the flood on the station's side of the connection: the server's memory stays
// bounded, the station's sender blocks, every record the server read is queued (one trace line
// each) and handled in order, and the other stations are served meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <thread>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/fault_rig.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFloodRecords = 100000;
constexpr int kFloodCmd = 65;

// Sends kFloodRecords records on its own thread as fast as the connection takes them, each with
// its sequence number; a full buffer makes it wait (the sender blocks) until stopped.
// Its members are called on the test's thread; the counts are atomic.
class FloodStation {
 public:
  FloodStation(qvtest::RawPeer peer, const GUID& identity)
      : peer_(std::move(peer)), identity_(identity), thread_([this] { Run(); }) {}
  ~FloodStation() { Stop(); }
  std::uint32_t sent() const { return sent_.load(); }
  bool finished() const { return finished_.load(); }
  // Stops the sender and resets the connection: what the server did not read is discarded.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    peer_.Reset();
  }

 private:
  void Run() {
    for (std::uint32_t sequence = 0; sequence < kFloodRecords && !stop_.load(); ++sequence) {
      const auto image =
          EncodeMessage(qvtest::MakeRecord(kFloodCmd, identity_, SequenceGuid(sequence)));
      std::size_t done = 0;
      while (done < image.size() && !stop_.load()) {
        const ssize_t n = ::send(peer_.fd(), image.data() + done, image.size() - done,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          pollfd room{peer_.fd(), POLLOUT, 0};
          ::poll(&room, 1, 100);
        } else {
          return;
        }
      }
      if (done == image.size()) sent_.store(sequence + 1);
    }
    finished_.store(sent_.load() == kFloodRecords);
  }

  qvtest::RawPeer peer_;
  const GUID identity_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> sent_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The sequence numbers of the trace lines for records of station read by the server.
std::vector<std::uint32_t> ReadSequence(const HostHome& home, const GUID& station) {
  const std::regex line("Accept client is " + GuidToString(station) +
                        ",Task is ([0-9a-f-]{36}),cmd is " + std::to_string(kFloodCmd));
  std::vector<std::uint32_t> sequence;
  for (const std::string& text : TraceLines(home.LogDir() + "testrecevie.log")) {
    std::smatch match;
    if (!std::regex_search(text, match, line)) continue;
    sequence.push_back(SequenceOf(match[1]).value_or(UINT32_MAX));
  }
  return sequence;
}

std::vector<std::uint32_t> HandledSequence(Host& server, const GUID& station) {
  std::vector<std::uint32_t> sequence;
  for (const json& event : server.All(OwnerRecordOf(9035, station))) {
    if (event.at("record").at("nCmd") != kFloodCmd) continue;
    sequence.push_back(SequenceOf(event.at("record").at("guidTask")).value_or(UINT32_MAX));
  }
  return sequence;
}

bool IsCount(const std::vector<std::uint32_t>& sequence) {
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (sequence[i] != i) return false;
  }
  return true;
}

TEST(FloodFaults, AFloodIsReadUnderBackPressureHandledInOrderWhileOthersAreServed) {
  HostHome serverHome, earlyHome, lateHome;
  Host server, early, late;
  ASSERT_TRUE(StartServer(server, serverHome, qvtest::Ip("127.70.4.1")));
  const GUID earlyId = qv::GuidFromText("f100d000-0000-4000-8000-0000000000e1").value_or(GUID{});
  const GUID lateId = qv::GuidFromText("f100d000-0000-4000-8000-0000000000e2").value_or(GUID{});
  const GUID flooder = qv::GuidFromText("f100d000-0000-4000-8000-0000000000ff").value_or(GUID{});
  ASSERT_EQ(
      StartClient(early, earlyHome, "Early", earlyId, qvtest::Ip("127.70.4.1"),
                  qvtest::Ip("127.70.4.250"), qvtest::Ip("127.70.4.2"), serverHome.DefaultDb()),
      2);
  ASSERT_TRUE(early.WaitFor(EventIs("owner", "msg", 9033), 30s));
  const long memoryBefore = MemoryKb(server.pid(), "VmRSS");
  ASSERT_GT(memoryBefore, 0);

  qvtest::RawPeer floodPeer;
  ASSERT_TRUE(floodPeer.Connect(qvtest::Ip("127.70.4.10"), qvtest::Ip("127.70.4.1")));
  FloodStation flood(std::move(floodPeer), flooder);

  // A station registers while the flood fills the queue: its registration waits behind what the
  // server has read of the flood, never behind the whole flood.
  const auto lateStatus =
      StartClient(late, lateHome, "Late", lateId, qvtest::Ip("127.70.4.1"),
                  qvtest::Ip("127.70.4.250"), qvtest::Ip("127.70.4.3"), serverHome.DefaultDb());
  ASSERT_EQ(lateStatus, 2);
  // The early station is served at once in the server-to-station direction.
  const std::size_t earlyMark = early.Mark();
  EXPECT_EQ(server.Call("send " + RecordJson(66, earlyId, SequenceGuid(1))), 1);
  EXPECT_TRUE(early.WaitFor(OwnerRecordOf(9034, earlyId), 20s, earlyMark));
  EXPECT_TRUE(late.WaitFor(EventIs("owner", "msg", 9033), 120s))
      << "the late station was not registered during the flood";

  // Meanwhile the flood's sender is blocked: the server has read a bounded part of it and the
  // rest waits in the station's buffers or has not been written.
  const std::uint32_t sentDuring = flood.sent();
  const std::size_t readDuring = ReadSequence(serverHome, flooder).size();
  EXPECT_FALSE(flood.finished());
  EXPECT_LT(sentDuring, kFloodRecords);
  EXPECT_LT(readDuring, sentDuring);
  const long peakDuring = MemoryKb(server.pid(), "VmHWM");

  // Both stations' commands to the server go into the queue behind what was read of the flood;
  // then the flood stops.
  const std::size_t serverMark = server.Mark();
  EXPECT_EQ(late.Call("send " + RecordJson(67, lateId, SequenceGuid(2))), 1);
  EXPECT_EQ(early.Call("send " + RecordJson(67, earlyId, SequenceGuid(3))), 1);
  const std::uint32_t sent = flood.sent();
  flood.Stop();

  // Everything the server read is handled, in order, none twice, none left out; the stations'
  // commands come after it.
  for (const GUID& station : {lateId, earlyId}) {
    EXPECT_TRUE(server.WaitFor(
        [&](const json& e) {
          return OwnerRecordOf(9035, station)(e) && e.at("record").at("nCmd") == 67;
        },
        120s, serverMark))
        << "the server's owner missed the command of " << GuidToString(station);
  }
  std::vector<std::uint32_t> read = ReadSequence(serverHome, flooder);
  std::vector<std::uint32_t> handled = HandledSequence(server, flooder);
  // Up to a full queue of the flood may still wait (the worker takes two a second): wait while
  // the worker makes progress.
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastProgress < 15s && handled.size() < read.size()) {
    server.WaitFor([](const json&) { return false; }, 500ms);
    const std::size_t before = handled.size();
    read = ReadSequence(serverHome, flooder);
    handled = HandledSequence(server, flooder);
    if (handled.size() > before) lastProgress = std::chrono::steady_clock::now();
  }
  EXPECT_FALSE(read.empty());
  EXPECT_TRUE(IsCount(read)) << "the trace lines are not 0, 1, 2, ... in order";
  EXPECT_TRUE(IsCount(handled)) << "the handled records are not 0, 1, 2, ... in order";
  EXPECT_EQ(handled.size(), read.size()) << "a record that was read was not handled";
  EXPECT_LT(read.size(), sent);

  const long peak = MemoryKb(server.pid(), "VmHWM");
  const long growth = std::max(peakDuring, peak) - memoryBefore;
  // The flood is some 100 MiB, and a reader without back-pressure would queue all of it (more
  // than twice that with the queue's copies). The bound leaves room for a sanitizer's own
  // memory (ASan's quarantine and fake stacks grow by up to about 15 MiB here).
  EXPECT_LT(growth, 64 * 1024) << "peak memory grew by " << growth << " KiB";
  std::printf(
      "flood: %u records offered (%zu bytes each), %u sent before the sender was stopped, %zu "
      "read and handled by the server; server memory %ld KiB before, peak %ld KiB (growth %ld "
      "KiB)\n",
      kFloodRecords, kMessageSize, sent, read.size(), memoryBefore, std::max(peakDuring, peak),
      growth);
  ::testing::Test::RecordProperty("flood_records", static_cast<int>(kFloodRecords));
  ::testing::Test::RecordProperty("flood_sent", static_cast<int>(sent));
  ::testing::Test::RecordProperty("flood_read", static_cast<int>(read.size()));
  ::testing::Test::RecordProperty("peak_memory_growth_kib", static_cast<int>(growth));

  // The flood's link went with its reset.
  const auto links = server.Links();
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 2u) << links->dump();
  EXPECT_EQ(server.Quit(), 0);
}

}  // namespace
}  // namespace faulttest
