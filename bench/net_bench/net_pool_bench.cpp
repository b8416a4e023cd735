// The shared block pool against malloc/free for the sizes the hot paths use.
#include "engine/common/buf/buffer.h"
#include "engine/common/pool/pool.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Compares three ways to get a block of memory and give it up again: a pool block, malloc with
// free, and a packet buffer. The pool block and the packet buffer are let go by their destructors
// at the end of each pass.
void BM_PoolGetPut(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    bk::pool::Block b = bk::pool::Get(n);
    benchmark::DoNotOptimize(b.data());
  }
}
// Runs with 1, 2 and 4 threads, so contention shows as well.
BENCHMARK(BM_PoolGetPut)->Arg(512)->Arg(4096)->Arg(16384)->Arg(32768)->Arg(65536)->ThreadRange(1, 4);

void BM_MallocFree(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(n);
    // Without this the compiler could drop the unused malloc and free pair.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(512)->Arg(4096)->Arg(16384)->Arg(32768)->Arg(65536)->ThreadRange(1, 4);

void BM_PacketBuffer(benchmark::State& state) {
  for (auto _ : state) {
    bk::buf::Buffer b = bk::buf::NewPacket();
    benchmark::DoNotOptimize(b.FreeBytes().data());
  }
}
BENCHMARK(BM_PacketBuffer);

}  // namespace
