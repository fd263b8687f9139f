// The link table and the message queue (links/) with 10,000 stations: finding a link by socket
// (a hash index), by station GUID and by name (a scan from position 0, each connection's identity
// under its own lock) against a plain scan of a std::vector of the same links; a queue
// append with a take (CopyFirst, then RemoveTaken) against a std::deque push and pop of the same
// message.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <qvelsocketctrl/text_field.h>
#include "bench/support/ratio_report.h"
#include "links/link_table.h"
#include "links/message_queue.h"

namespace {

constexpr int kLinks = 10'000;

// Registered stations: a socket, an address, a GUID and a name each, all distinct.
std::vector<tagSocketLinkInfo> Stations() {
  std::vector<tagSocketLinkInfo> links(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    tagSocketLinkInfo& link = links[i];
    link.sock = 100 + i;
    link.addr.sin_family = AF_INET;
    link.addr.sin_port = htons(static_cast<std::uint16_t>(20000 + i % 30000));
    link.addr.sin_addr.s_addr = htonl(0x0A000000u + static_cast<std::uint32_t>(i));
    link.guidDevice.Data1 = 0x51A7'0000u + static_cast<std::uint32_t>(i);
    link.guidDevice.Data2 = 0x1234;
    link.guidDevice.Data3 = 0x4567;
    for (int b = 0; b < 8; ++b)
      link.guidDevice.Data4[b] = static_cast<std::uint8_t>(0x80 + b);
    link.strDeviceName = "ingest-station-" + std::to_string(i);
  }
  return links;
}

// The positions looked up, spread over the table; the same sequence for both sides.
const std::vector<int>& Targets() {
  static const std::vector<int> targets = [] {
    std::mt19937 random(1060);
    std::vector<int> positions(1024);
    for (int& position : positions)
      position = static_cast<int>(random() % kLinks);
    return positions;
  }();
  return targets;
}

// The table holds a connection per station (on made-up socket handles: nothing is sent).
struct Fixture {
  std::vector<tagSocketLinkInfo> links = Stations();
  LinkTable table;
  Fixture() {
    for (const tagSocketLinkInfo& link : links) {
      auto connection = std::make_shared<Connection>(link.sock, link.addr);
      connection->SetIdentity(link.guidDevice, link.strDeviceName);
      table.Append(std::move(connection));
    }
  }
};

int PositionOf(const std::optional<LinkTable::Found>& found) {
  return found ? found->position : -1;
}

// Looks up each target in turn with find(link) and checks the position found.
template <typename Find>
void FindEach(benchmark::State& state, const Fixture& fixture, Find find) {
  const std::vector<int>& targets = Targets();
  std::size_t next = 0;
  for (auto _ : state) {
    const int expected = targets[next++ % targets.size()];
    const int found = find(fixture.links[expected]);
    benchmark::DoNotOptimize(found);
    if (found != expected) state.SkipWithError("found the wrong link");
  }
}

template <typename Matches>
int ScanVector(const std::vector<tagSocketLinkInfo>& links, Matches matches) {
  const auto it = std::find_if(links.begin(), links.end(), matches);
  return it == links.end() ? -1 : static_cast<int>(it - links.begin());
}

void BM_LinkTableFindBySocket(benchmark::State& state) {
  const Fixture fixture;
  FindEach(state, fixture, [&](const tagSocketLinkInfo& link) {
    return PositionOf(fixture.table.Find(link.sock));
  });
}
BENCHMARK(BM_LinkTableFindBySocket);

void BM_VectorScanBySocket(benchmark::State& state) {
  const Fixture fixture;
  FindEach(state, fixture, [&](const tagSocketLinkInfo& wanted) {
    return ScanVector(fixture.links,
                      [sock = wanted.sock](const tagSocketLinkInfo& l) { return l.sock == sock; });
  });
}
BENCHMARK(BM_VectorScanBySocket);

void BM_LinkTableFindByStation(benchmark::State& state) {
  const Fixture fixture;
  FindEach(state, fixture, [&](const tagSocketLinkInfo& link) {
    return PositionOf(fixture.table.FindByStation(link.guidDevice));
  });
}
BENCHMARK(BM_LinkTableFindByStation);

void BM_VectorScanByStation(benchmark::State& state) {
  const Fixture fixture;
  FindEach(state, fixture, [&](const tagSocketLinkInfo& wanted) {
    return ScanVector(fixture.links, [&guid = wanted.guidDevice](const tagSocketLinkInfo& l) {
      return l.guidDevice == guid;
    });
  });
}
BENCHMARK(BM_VectorScanByStation);

void BM_LinkTableFindByName(benchmark::State& state) {
  const Fixture fixture;
  FindEach(state, fixture, [&](const tagSocketLinkInfo& link) {
    return PositionOf(fixture.table.FindByName(link.strDeviceName));
  });
}
BENCHMARK(BM_LinkTableFindByName);

void BM_VectorScanByName(benchmark::State& state) {
  const Fixture fixture;
  FindEach(state, fixture, [&](const tagSocketLinkInfo& wanted) {
    const std::string_view name = wanted.strDeviceName;
    return ScanVector(fixture.links,
                      [name](const tagSocketLinkInfo& l) { return l.strDeviceName == name; });
  });
}
BENCHMARK(BM_VectorScanByName);

// A received message as the server queues it: the link at receipt and a full record.
tagTaskMessageInfo QueuedMessage(const tagSocketLinkInfo& link, int position) {
  tagTaskMessageInfo message;
  message.linkInfo = link;
  message.nLinkIndex = position;
  message.cmdInfo.nCmd = 40;
  message.cmdInfo.guidDevice = link.guidDevice;
  SetText(message.cmdInfo.matrixPara.portInfo.szText1, "input port 3");
  SetText(message.cmdInfo.satRecvPara.recvInfo.szText2, std::string(99, 's'));
  return message;
}

// One append and one take per iteration on a queue holding one message per station, so that
// its length stays at 10,000.
void BM_MessageQueueAppendTake(benchmark::State& state) {
  const std::vector<tagSocketLinkInfo> links = Stations();
  MessageQueue queue;
  for (int i = 0; i < kLinks; ++i)
    queue.Append(QueuedMessage(links[i], i));
  const tagTaskMessageInfo message = QueuedMessage(links[kLinks / 2], kLinks / 2);
  for (auto _ : state) {
    queue.Append(message);
    auto taken = queue.CopyFirst();
    benchmark::DoNotOptimize(taken);
    if (!taken || !queue.RemoveTaken(taken->ticket)) state.SkipWithError("nothing taken");
  }
}
BENCHMARK(BM_MessageQueueAppendTake);

void BM_DequePushPop(benchmark::State& state) {
  const std::vector<tagSocketLinkInfo> links = Stations();
  std::deque<tagTaskMessageInfo> queue;
  for (int i = 0; i < kLinks; ++i)
    queue.push_back(QueuedMessage(links[i], i));
  const tagTaskMessageInfo message = QueuedMessage(links[kLinks / 2], kLinks / 2);
  for (auto _ : state) {
    queue.push_back(message);
    tagTaskMessageInfo taken = queue.front();
    benchmark::DoNotOptimize(taken);
    queue.pop_front();
  }
}
BENCHMARK(BM_DequePushPop);

QV_BENCHMARK_RATIO("link table, find by socket", BM_LinkTableFindBySocket, BM_VectorScanBySocket);
QV_BENCHMARK_RATIO("link table, find by GUID", BM_LinkTableFindByStation, BM_VectorScanByStation);
QV_BENCHMARK_RATIO("link table, find by name", BM_LinkTableFindByName, BM_VectorScanByName);
QV_BENCHMARK_RATIO("message queue, append and take", BM_MessageQueueAppendTake, BM_DequePushPop);

}  // namespace
