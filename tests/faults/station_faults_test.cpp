// Stations that misbehave on their connection to a server host: they reset in the middle of a
// message, stop reading until their socket buffer is full, or connect and vanish a thousand times.
// Afterwards the server holds no link, socket or descriptor of theirs, and the steady station was
// served all along.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include "tests/faults/served_network.h"
#include "tests/support/hub_test_support.h"
#include "tests/support/wire_codes.h"

namespace faulttest {
namespace {

using namespace std::chrono_literals;

GUID Resetter() {
  return qv::GuidFromText("0e5e7000-0000-4000-8000-00000000aaaa").value_or(GUID{});
}

// Waits until the server's receive trace has a line with text.
bool WaitForTraceLine(ServedNetwork& network, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    for (const std::string& line : TraceLines(network.serverHome().LogDir() + "testrecevie.log")) {
      if (line.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(StationFaults, StationsThatResetMidMessageLeaveNothingAndNoHalfMessageIsHandled) {
  ServedNetwork network(1);
  ASSERT_TRUE(network.Start());
  network.ServeCheck(0);
  const int baseline = OpenDescriptors(network.server().pid());
  ASSERT_GT(baseline, 0);

  // Where the connection is reset: inside the first message, or inside the second after a whole
  // first one (which must still reach the owner, alone).
  struct Cut {
    std::size_t bytes;
    bool firstIsWhole;
  };
  const Cut cuts[] = {{1, false},
                      {kMessageSize / 2, false},
                      {kMessageSize - 1, false},
                      {kMessageSize + kMessageSize / 2, true}};
  constexpr int kRepeats = 25;
  std::uint32_t sequence = 0;
  std::set<std::uint32_t> wholeSent;
  for (const Cut& cut : cuts) {
    for (int i = 0; i < kRepeats; ++i, ++sequence) {
      qvtest::RawPeer peer;
      ASSERT_TRUE(peer.Connect(network.Ip(10 + static_cast<int>(sequence % 200)), network.Ip(1)));
      std::vector<std::uint8_t> bytes;
      const auto first = EncodeMessage(qvtest::MakeRecord(62, Resetter(), SequenceGuid(sequence)));
      const auto second =
          EncodeMessage(qvtest::MakeRecord(62, Resetter(), SequenceGuid(100000 + sequence)));
      bytes.insert(bytes.end(), first.begin(), first.end());
      bytes.insert(bytes.end(), second.begin(), second.end());
      ASSERT_TRUE(peer.SendBytes(bytes.data(), cut.bytes));
      if (cut.firstIsWhole) {
        // The reset discards what the hub has not read yet: the whole message must be read (its
        // trace line written) before it comes.
        wholeSent.insert(sequence);
        ASSERT_TRUE(WaitForTraceLine(network, GuidToString(SequenceGuid(sequence))))
            << "the hub never read the whole message " << sequence;
      } else {
        // Most likely the hub has begun the message by then; the outcome must not depend on it.
        std::this_thread::sleep_for(5ms);
      }
      peer.Reset();
      network.server().Pump();
    }
    network.CommandCheck(1000 + sequence);
  }

  // Every whole message reaches the owner; nothing of a message cut short ever does.
  const auto handled = [&] { return network.server().All(OwnerRecordOf(9035, Resetter())); };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (handled().size() < wholeSent.size() && std::chrono::steady_clock::now() < deadline) {
    network.server().WaitFor([](const json&) { return false; }, 500ms);
  }
  network.ServeCheck(1);  // after the last of them
  std::set<std::uint32_t> seen;
  for (const json& event : handled()) {
    const auto number = SequenceOf(event.at("record").at("guidTask"));
    ASSERT_TRUE(number) << event.dump();
    EXPECT_TRUE(seen.insert(*number).second) << "handled twice: " << *number;
  }
  EXPECT_EQ(seen, wholeSent);
  network.ExpectOnlySteadyLink();
  EXPECT_EQ(WaitForDescriptors(network.server().pid(), baseline, 10s), baseline);
  EXPECT_EQ(network.server().Quit(), 0);
}

TEST(StationFaults, AStationThatStopsReadingIsDroppedWhenItsBufferIsFullAndOthersAreServed) {
  ServedNetwork network(2);
  ASSERT_TRUE(network.Start());
  network.ServeCheck(0);
  const int baseline = OpenDescriptors(network.server().pid());
  ASSERT_GT(baseline, 0);

  const GUID stuck = qv::GuidFromText("0e5e7000-0000-4000-8000-00000000bbbb").value_or(GUID{});
  qvtest::RawPeer peer;
  ASSERT_TRUE(peer.Connect(network.Ip(3), network.Ip(1)));
  ASSERT_TRUE(peer.SendRecord(qvtest::MakeRecord(wire::kStationInit, stuck)));
  const auto answer = peer.ReceiveRecord(30s);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->nCmd, wire::kInitAnswer);
  // From here on the station reads nothing.

  // The server's host sends it commands, a batch at a time, until a send fails; the steady
  // station is served between the batches.
  constexpr int kMostSends = 100000;
  constexpr int kBatch = 200;
  int accepted = 0;
  bool failed = false;
  for (int batch = 0; !failed && accepted < kMostSends; ++batch) {
    std::vector<std::string> lines;
    for (int i = 0; i < kBatch; ++i)
      lines.push_back("send " + RecordJson(63, stuck, SequenceGuid(batch * kBatch + i)));
    const std::vector<json> results = network.server().CallAll(lines);
    ASSERT_EQ(results.size(), lines.size()) << "results missing in batch " << batch;
    for (const json& result : results) {
      if (result != 1) {
        failed = true;
        break;
      }
      ++accepted;
    }
    // Once one failed the link is gone and the rest of the batch finds no link.
    for (std::size_t i = static_cast<std::size_t>(accepted % kBatch); failed && i < results.size();
         ++i) {
      EXPECT_EQ(results[i], 0) << "send " << i << " of the last batch";
    }
    network.CommandCheck(static_cast<std::uint32_t>(batch));
  }
  ASSERT_TRUE(failed) << "the station's buffer never filled after " << accepted << " sends";
  std::printf("stopped reader: %d commands went into its buffers before the send failed\n",
              accepted);

  // The failed send dropped the link and closed its socket: the station sees the end of the
  // stream after the commands that were accepted.
  EXPECT_TRUE(peer.WaitClosed(30s));
  EXPECT_EQ(network.server().Call("send " + RecordJson(63, stuck)), 0);
  network.ServeCheck(1);
  EXPECT_EQ(network.server().Call("probe"), nullptr);
  network.ExpectOnlySteadyLink();
  EXPECT_EQ(WaitForDescriptors(network.server().pid(), baseline, 10s), baseline);
  EXPECT_EQ(network.server().Quit(), 0);
}

TEST(StationFaults, AThousandStationsThatConnectAndVanishLeaveNoLinkNorDescriptor) {
  ServedNetwork network(3);
  ASSERT_TRUE(network.Start());
  network.ServeCheck(0);
  const int baseline = OpenDescriptors(network.server().pid());
  ASSERT_GT(baseline, 0);

  // How a station vanishes; the kinds take turns.
  enum class Vanish { kClose, kReset, kOneByteThenClose, kHalfMessageThenReset };
  const Vanish kinds[] = {Vanish::kClose, Vanish::kReset, Vanish::kOneByteThenClose,
                          Vanish::kHalfMessageThenReset};
  constexpr int kCycles = 1000;
  const auto half = EncodeMessage(qvtest::MakeRecord(64, Resetter()));
  int cycles = 0;
  for (int i = 0; i < kCycles; ++i) {
    qvtest::RawPeer peer;
    ASSERT_TRUE(peer.Connect(network.Ip(10 + i % 200), network.Ip(1))) << "cycle " << i;
    switch (kinds[i % 4]) {
      case Vanish::kClose:
        peer.Close();
        break;
      case Vanish::kReset:
        peer.Reset();
        break;
      case Vanish::kOneByteThenClose:
        ASSERT_TRUE(peer.SendBytes(half.data(), 1));
        peer.Close();
        break;
      case Vanish::kHalfMessageThenReset:
        ASSERT_TRUE(peer.SendBytes(half.data(), half.size() / 2));
        peer.Reset();
        break;
    }
    ++cycles;
    network.server().Pump();
    if (i % 100 == 99) network.CommandCheck(static_cast<std::uint32_t>(i));
  }
  std::printf("connect and vanish: %d cycles\n", cycles);
  ::testing::Test::RecordProperty("cycles", cycles);

  EXPECT_EQ(WaitForDescriptors(network.server().pid(), baseline, 30s), baseline);
  network.ServeCheck(1);
  network.ExpectOnlySteadyLink();
  EXPECT_TRUE(network.server().All(OwnerRecordOf(9035, Resetter())).empty());
  EXPECT_EQ(network.server().Quit(), 0);
}

}  // namespace
}  // namespace faulttest
