// The wire codec against a plain copy of the same 1060 bytes: encode, decode into an existing
// record, decode into a new one; and both directions for texts with units after their
// terminator (what a careless sender leaves), which take the codec's slower path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/text_field.h>
#include "bench/support/ratio_report.h"

namespace {

// A message as a host fills it: every number and GUID set, texts of several lengths (one of
// them full, szText2 at 99 of its 100 units), a few points that do not travel.
tagQVELCTaskCmdInfo BusyMessage() {
  tagQVELCTaskCmdInfo m;
  m.nCmd = 40;
  m.nReserved = 7;
  m.guidDevice = qv::NewGuid();
  m.guidReserved = qv::NewGuid();
  m.guidTask = qv::NewGuid();
  m.nPheCmdType = 1;
  m.matrixPara.nMatrixValue1 = 3;
  m.matrixPara.nMatrixValue2 = 4;
  SetText(m.matrixPara.portInfo.szText1, "input port 3 \xE4\xB8\xAD\xE6\x96\x87");
  m.matrixPara.portInfo.guidId1 = qv::NewGuid();
  m.matrixPara.portInfo.nValue1 = 5;
  m.matrixPara.portInfo.nValue2 = 6;
  SetText(m.matrixPara.portInfo.szText2, std::string(49, 'p'));
  SetText(m.matrixPara.portInfo.szText3, "output");
  m.matrixPara.portInfo.guidId2 = qv::NewGuid();
  SetText(m.matrixPara.pointList.szText, "Tapewright;Gearwright;Crosswright;");
  m.matrixPara.pointList.nValue = 8;
  m.matrixPara.pointList.arrPoints.resize(3);
  m.satRecvPara.nSatValue1 = 9;
  m.satRecvPara.nSatValue2 = 10;
  SetText(m.satRecvPara.recvInfo.szText1, "receiver A");
  m.satRecvPara.recvInfo.guidId = qv::NewGuid();
  m.satRecvPara.recvInfo.nValue = 11;
  SetText(m.satRecvPara.recvInfo.szText2, std::string(99, 's'));
  SetText(m.satRecvPara.extraInfo.szText, "extra information text");
  m.satRecvPara.extraInfo.nValue = 12;
  for (GUID& guid : m.guidReservedList)
    guid = qv::NewGuid();
  return m;
}

// The same message with garbage after the terminator of every text.
tagQVELCTaskCmdInfo IrregularMessage() {
  tagQVELCTaskCmdInfo m = BusyMessage();
  const auto scribble = [](auto& field) {
    for (char16_t* unit = std::find(std::begin(field), std::end(field), u'\0') + 1;
         unit < std::end(field); ++unit)
      *unit = u'g';
  };
  scribble(m.matrixPara.portInfo.szText1);
  scribble(m.matrixPara.portInfo.szText3);
  scribble(m.matrixPara.pointList.szText);
  scribble(m.satRecvPara.recvInfo.szText1);
  scribble(m.satRecvPara.extraInfo.szText);
  return m;
}

// Every buffer lives on the heap, as a connection's buffers and queued records do, so that no
// case gets an input and output that the benchmark happened to place 4 KiB apart (the processor
// then stalls loads behind unrelated stores, which would measure the layout, not the code).
using Image = std::array<std::uint8_t, kMessageSize>;

// The image as the message's fields lie in memory, texts unnormalised: what DecodeMessageInto
// gets from a sender that leaves garbage after its terminators.
Image IrregularImage() {
  const tagQVELCTaskCmdInfo m = IrregularMessage();
  Image image = EncodeMessage(m);
  const auto put = [&image](std::size_t at, const auto& field) {
    std::memcpy(image.data() + at, field, sizeof field);
  };
  put(68, m.matrixPara.portInfo.szText1);
  put(292, m.matrixPara.portInfo.szText3);
  put(408, m.matrixPara.pointList.szText);
  put(540, m.satRecvPara.recvInfo.szText1);
  put(860, m.satRecvPara.extraInfo.szText);
  return image;
}

void Encode(benchmark::State& state, const tagQVELCTaskCmdInfo& source) {
  const auto message = std::make_unique<const tagQVELCTaskCmdInfo>(source);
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

void DecodeInto(benchmark::State& state, const Image& source) {
  const auto image = std::make_unique<const Image>(source);
  const auto message = std::make_unique<tagQVELCTaskCmdInfo>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(image->data());
    DecodeMessageInto(image->data(), *message);
    benchmark::DoNotOptimize(*message);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
}

void BM_EncodeMessage(benchmark::State& state) {
  Encode(state, BusyMessage());
}
BENCHMARK(BM_EncodeMessage);

// Decoding into a record that exists already (a receiver's own buffer): the codec's work
// without the construction of the result.
void BM_DecodeMessageInto(benchmark::State& state) {
  DecodeInto(state, EncodeMessage(BusyMessage()));
}
BENCHMARK(BM_DecodeMessageInto);

void BM_DecodeMessage(benchmark::State& state) {
  const auto image = std::make_unique<const Image>(EncodeMessage(BusyMessage()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(image->data());
    tagQVELCTaskCmdInfo message = DecodeMessage(image->data());
    benchmark::DoNotOptimize(message);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
}
BENCHMARK(BM_DecodeMessage);

void BM_EncodeMessageIrregular(benchmark::State& state) {
  Encode(state, IrregularMessage());
}
BENCHMARK(BM_EncodeMessageIrregular);

void BM_DecodeMessageIntoIrregular(benchmark::State& state) {
  DecodeInto(state, IrregularImage());
}
BENCHMARK(BM_DecodeMessageIntoIrregular);

// The reference: the C library's copy of the same image. The size is hidden from the compiler,
// which would otherwise inline a fixed-size copy as a string instruction that takes about twice
// as long here, a reference that flatters the codec.
void BM_Memcpy1060(benchmark::State& state) {
  const auto source = std::make_unique<const Image>(EncodeMessage(BusyMessage()));
  const auto copy = std::make_unique<Image>();
  std::size_t size = kMessageSize;
  for (auto _ : state) {
    benchmark::DoNotOptimize(source->data());
    benchmark::DoNotOptimize(size);
    std::memcpy(copy->data(), source->data(), size);
    benchmark::DoNotOptimize(copy->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
}
BENCHMARK(BM_Memcpy1060);

QV_BENCHMARK_RATIO("encode", BM_EncodeMessage, BM_Memcpy1060, 2.0);
QV_BENCHMARK_RATIO("decode into a record", BM_DecodeMessageInto, BM_Memcpy1060, 2.0);
QV_BENCHMARK_RATIO("decode into a new record", BM_DecodeMessage, BM_Memcpy1060);
QV_BENCHMARK_RATIO("encode, garbage after the texts", BM_EncodeMessageIrregular, BM_Memcpy1060);
QV_BENCHMARK_RATIO("decode into a record, garbage after the texts", BM_DecodeMessageIntoIrregular,
                   BM_Memcpy1060);

}  // namespace
