/*
 * Times three operations of the DNS message codec: packing a typical answer, unpacking its wire
 * form, and cutting an oversized one to 512 bytes. Pack and Unpack work on the same message, so
 * their times can be compared.
 */
#include "engine/dns/dnsmsg/message.h"

#include <benchmark/benchmark.h>

namespace {

using namespace bk::dnsmsg;

Message Answer() {
  Message m = Message::Query("www.example.com", type::kA, 1);
  m.header.response = true;
  m.answer.push_back(RR::MakeCNAME("www.example.com.", 300, "edge.example.net."));
  for (std::uint8_t i = 0; i < 4; ++i) m.answer.push_back(RR::MakeA("edge.example.net.", 60, {192, 0, 2, i}));
  m.SetEdns0(1232, false);
  return m;
}

void BM_Pack(benchmark::State& state) {
  Message m = Answer();
  for (auto _ : state) benchmark::DoNotOptimize(m.Pack());
}
BENCHMARK(BM_Pack);

void BM_Unpack(benchmark::State& state) {
  auto wire = Answer().Pack().value();
  for (auto _ : state) benchmark::DoNotOptimize(Message::Unpack(wire));
}
BENCHMARK(BM_Unpack);

void BM_Truncate(benchmark::State& state) {
  Message big = Message::Query("big.example", type::kTXT, 1);
  // The text alone is 6000 bytes, far above the limit, so truncation has real work to do.
  for (int i = 0; i < 30; ++i) big.answer.push_back(RR::MakeTXT("big.example.", 60, {std::string(200, 'x')}));
  for (auto _ : state) {
    // Truncate changes the message, so each iteration needs a new copy, and the copy is part of
    // the time.
    Message m = big;
    m.Truncate(512);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Truncate);

}  // namespace
