// The wire codec against a plain copy of the same 1060 bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "protocol/codec.h"
#include "protocol/text_field.h"

namespace {

// A message as a host fills it: every number and GUID set, texts of several lengths (one of
// them full, szText2 at 99 of its 100 units), a few points that do not travel.
tagQVELCTaskCmdInfo BusyMessage() {
  tagQVELCTaskCmdInfo m;
  m.nCmd = 40;
  m.nReserved = 7;
  m.guidDevice = NewGuid();
  m.guidReserved = NewGuid();
  m.guidTask = NewGuid();
  m.nPheCmdType = 1;
  m.matrixPara.nMatrixValue1 = 3;
  m.matrixPara.nMatrixValue2 = 4;
  SetText(m.matrixPara.portInfo.szText1, "input port 3 \xE4\xB8\xAD\xE6\x96\x87");
  m.matrixPara.portInfo.guidId1 = NewGuid();
  m.matrixPara.portInfo.nValue1 = 5;
  m.matrixPara.portInfo.nValue2 = 6;
  SetText(m.matrixPara.portInfo.szText2, std::string(49, 'p'));
  SetText(m.matrixPara.portInfo.szText3, "output");
  m.matrixPara.portInfo.guidId2 = NewGuid();
  SetText(m.matrixPara.pointList.szText, "Tapewright;Gearwright;Crosswright;");
  m.matrixPara.pointList.nValue = 8;
  m.matrixPara.pointList.arrPoints.resize(3);
  m.satRecvPara.nSatValue1 = 9;
  m.satRecvPara.nSatValue2 = 10;
  SetText(m.satRecvPara.recvInfo.szText1, "receiver A");
  m.satRecvPara.recvInfo.guidId = NewGuid();
  m.satRecvPara.recvInfo.nValue = 11;
  SetText(m.satRecvPara.recvInfo.szText2, std::string(99, 's'));
  SetText(m.satRecvPara.extraInfo.szText, "extra information text");
  m.satRecvPara.extraInfo.nValue = 12;
  for (GUID& guid : m.guidReservedList)
    guid = NewGuid();
  return m;
}

// Every buffer lives on the heap, as a connection's buffers and queued records do, so that no
// case gets an input and output that the benchmark happened to place 4 KiB apart (the processor
// then stalls loads behind unrelated stores, which would measure the layout, not the code).
using Image = std::array<std::uint8_t, kMessageSize>;

void BM_EncodeMessage1060(benchmark::State& state) {
  const auto message = std::make_unique<const tagQVELCTaskCmdInfo>(BusyMessage());
  const auto image = std::make_unique<std::uint8_t[]>(kMessageSize);
  std::uint8_t(&out)[kMessageSize] = *reinterpret_cast<std::uint8_t(*)[kMessageSize]>(image.get());
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.get());
    EncodeMessage(*message, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
}
BENCHMARK(BM_EncodeMessage1060);

void BM_DecodeMessage1060(benchmark::State& state) {
  const auto image = std::make_unique<const Image>(EncodeMessage(BusyMessage()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(image->data());
    tagQVELCTaskCmdInfo message = DecodeMessage(image->data());
    benchmark::DoNotOptimize(message);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
}
BENCHMARK(BM_DecodeMessage1060);

// Decoding into a record that exists already (a receiver's own buffer): the codec's work
// without the default construction of the result.
void BM_DecodeMessageInto1060(benchmark::State& state) {
  const auto image = std::make_unique<const Image>(EncodeMessage(BusyMessage()));
  const auto message = std::make_unique<tagQVELCTaskCmdInfo>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(image->data());
    DecodeMessageInto(image->data(), *message);
    benchmark::DoNotOptimize(*message);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
}
BENCHMARK(BM_DecodeMessageInto1060);

void BM_Memcpy1060(benchmark::State& state) {
  const auto source = std::make_unique<const Image>(EncodeMessage(BusyMessage()));
  const auto copy = std::make_unique<Image>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(source->data());
    std::memcpy(copy->data(), source->data(), kMessageSize);
    benchmark::DoNotOptimize(copy->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
}
BENCHMARK(BM_Memcpy1060);

}  // namespace
