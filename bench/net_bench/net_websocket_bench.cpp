// WebSocket payload masking against a plain memcpy of the same bytes.
#include "engine/common/net/websocket.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Measures masking a buffer in place, with a plain copy of equal size as the yardstick. Both
// report bytes per second over the same four sizes, so their rates can be compared directly.
void BM_MaskWebSocket(benchmark::State& state) {
  std::vector<std::byte> b(static_cast<std::size_t>(state.range(0)), std::byte{1});
  std::uint32_t key = 0x12345678;
  for (auto _ : state) {
    // The returned key feeds the next call, so each pass depends on the one before and can't be
    // hoisted out of the loop.
    key = bk::net::MaskWebSocket(key, b);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskWebSocket)->Arg(125)->Arg(1400)->Arg(16384)->Arg(65536);

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::byte> a(static_cast<std::size_t>(state.range(0)), std::byte{1});
  std::vector<std::byte> b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(125)->Arg(1400)->Arg(16384)->Arg(65536);

}  // namespace
