/*
 * Times small helpers one by one: port range parsing and lookup, UUID creation and mapping, two
 * hashes and bandwidth text parsing. Each benchmark prepares its input outside the timed loop and
 * hands its result to DoNotOptimize, so the compiler cannot remove the call.
 */
#include "engine/common/utils/hash.h"
#include "engine/common/utils/map_hash.h"
#include "engine/common/utils/ranges.h"
#include "engine/common/utils/strings.h"
#include "engine/common/utils/uuid.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace bk::utils;

// A port rule of typical size, probed with random ports (mostly misses).
void BM_IntRangesCheck(benchmark::State& state) {
  const auto ranges = *NewUnsignedRanges<uint16_t>("22/53/80/443/1000-2000/3000-3999/8000-8999/10000-20000/50000");
  // A fixed seed gives the same ports on each run, which keeps results comparable.
  std::mt19937 rng(1);
  std::vector<uint16_t> ports(1024);
  for (auto& p : ports) p = static_cast<uint16_t>(rng());
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    // 1024 is a power of two, so the mask wraps the index: 1024 & 1023 is 0 again.
    hits += ranges.Check(ports[i++ & 1023]);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_IntRangesCheck);

void BM_IntRangesParse(benchmark::State& state) {
  // Unlike the list above, this text mixes commas, slashes, spaces and brackets, so parsing meets
  // several notations.
  for (auto _ : state) {
    auto r = NewUnsignedRanges<uint16_t>("80, 443, 8000-8999/[10000-20000]/50000");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IntRangesParse);

void BM_UUIDMapName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(UUIDMap("some-user-name"));
}
BENCHMARK(BM_UUIDMapName);

// The input already has the form of a UUID, in contrast to the plain name in BM_UUIDMapName.
void BM_UUIDMapText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(UUIDMap("f47ac10b-58cc-4372-a567-0e02b2c3d479"));
}
BENCHMARK(BM_UUIDMapText);

void BM_NewUUIDV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewUUIDV4());
}
BENCHMARK(BM_NewUUIDV4);

void BM_MapHash(benchmark::State& state) {
  const std::string key = "192.168.1.20:53124";
  for (auto _ : state) benchmark::DoNotOptimize(MapHash(key));
}
BENCHMARK(BM_MapHash);

void BM_MakeHash(benchmark::State& state) {
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(MakeHash(content));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Sizes of 4 KiB and 1 MiB show the cost of a short input beside the bulk rate.
BENCHMARK(BM_MakeHash)->Arg(4096)->Arg(1 << 20);

void BM_StringToBps(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(StringToBps("100 Mbps"));
}
BENCHMARK(BM_StringToBps);

}  // namespace
