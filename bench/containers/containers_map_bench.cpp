// The concurrent map against std::unordered_map behind a shared mutex, with
// 1 to 15 threads on a read-mostly mix (90% loads, 5% stores, 5% deletes)
// over a key set that stays around its preloaded size.
#include "engine/common/xsync/map.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace {

// Keys run from 0 to 65535. A power of two lets r % kKeys take exactly the low 16 bits of the
// random number.
constexpr uint32_t kKeys = 1 << 16;

// The baseline: loads share the lock and can overlap, while a store or delete excludes everyone
// else.
struct Locked {
  std::shared_mutex mu;
  std::unordered_map<uint32_t, uint64_t> m;
  bool Load(uint32_t k) {
    std::shared_lock lock(mu);
    return m.find(k) != m.end();
  }
  void Store(uint32_t k, uint64_t v) {
    std::unique_lock lock(mu);
    m[k] = v;
  }
  void Delete(uint32_t k) {
    std::unique_lock lock(mu);
    m.erase(k);
  }
};

// Gives the concurrent map the same three calls as Locked, so the templates below run unchanged on
// both.
struct Concurrent {
  bk::xsync::Map<uint32_t, uint64_t> m;
  bool Load(uint32_t k) { return m.Load(k).has_value(); }
  void Store(uint32_t k, uint64_t v) { m.Store(k, v); }
  void Delete(uint32_t k) { m.Delete(k); }
};

// One map per type M, shared by all threads and later runs and never freed. Initialization of a
// local static is thread-safe, so one thread preloads the even keys, 32768 of them, while others
// wait.
template <class M>
M& Shared() {
  static M* m = [] {
    auto* p = new M();
    for (uint32_t k = 0; k < kKeys; k += 2) p->Store(k, k);
    return p;
  }();
  return *m;
}

template <class M>
void BM_Mixed(benchmark::State& state) {
  M& m = Shared<M>();
  // Each thread gets its own seed, so threads do not walk the same keys in step.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) * 7919u + 1);
  uint64_t hits = 0;
  for (auto _ : state) {
    uint32_t r = rng();
    uint32_t k = r % kKeys;
    // Taken from the top 12 bits, which do not overlap the key's 16. For r = 0x05F00003 the key is
    // 3 and the operation 95, a delete.
    unsigned op = (r >> 20) % 100;
    if (op < 90) {
      hits += m.Load(k);
    } else if (op < 95) {
      m.Store(k, r);
    } else {
      // Stores and deletes are equally likely, so about half the keys stay present, as after the
      // preload.
      m.Delete(k);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

template <class M>
void BM_LoadOnly(benchmark::State& state) {
  M& m = Shared<M>();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 11);
  uint64_t hits = 0;
  for (auto _ : state) hits += m.Load(rng() % kKeys);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

// Runs with 1, 2, 4, 8 and 15 threads; wall time shows the combined throughput.
BENCHMARK_TEMPLATE(BM_Mixed, Concurrent)->ThreadRange(1, 8)->Threads(15)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Mixed, Locked)->ThreadRange(1, 8)->Threads(15)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LoadOnly, Concurrent)->ThreadRange(1, 8)->Threads(15)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LoadOnly, Locked)->ThreadRange(1, 8)->Threads(15)->UseRealTime();

// Text keys, as the connection table uses them.
void BM_StringKeysStoreLoadDelete(benchmark::State& state) {
  bk::xsync::Map<std::string, int> m;
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back("c5a1f0e2-" + std::to_string(i));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ & 4095];
    m.Store(k, 1);
    benchmark::DoNotOptimize(m.Load(k));
    // Removing the key at once keeps the map at one entry at most.
    m.Delete(k);
  }
  // Three operations per iteration.
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_StringKeysStoreLoadDelete);

}  // namespace
