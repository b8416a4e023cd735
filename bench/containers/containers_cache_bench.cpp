// LRU and ARC caches under a skewed key stream, with the cache a quarter of
// the key space: the mix of hits, stores and evictions of a DNS cache.
#include "engine/common/arc/arc.h"
#include "engine/common/lru/lru.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Stream(std::size_t n, int keys) {
  std::mt19937 rng(5);
  // Roughly Zipf-like: small keys are asked for far more often.
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    int k = static_cast<int>(keys * u * u * u);
    out.push_back("q" + std::to_string(k) + ".example.com.:A");
  }
  return out;
}

void BM_Lru(benchmark::State& state) {
  auto keys = Stream(1 << 16, 16384);
  bk::lru::LruCache<std::string, int> c({bk::lru::WithSize(4096), bk::lru::WithStale(true)});
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& k = keys[i++ & 0xffff];
    if (c.Get(k)) {
      ++hits;
    } else {
      c.Set(k, 1);
    }
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lru);

void BM_Arc(benchmark::State& state) {
  auto keys = Stream(1 << 16, 16384);
  bk::arc::ARC<std::string, int> c(4096);
  std::size_t i = 0, hits = 0;
  auto exp = bk::SysTime(std::chrono::seconds(1'700'000'000));
  for (auto _ : state) {
    const auto& k = keys[i++ & 0xffff];
    if (c.Get(k)) {
      ++hits;
    } else {
      c.SetWithExpire(k, 1, exp);
    }
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Arc);

void BM_LruWithExpiry(benchmark::State& state) {
  auto keys = Stream(1 << 16, 16384);
  bk::lru::LruCache<std::string, int> c({bk::lru::WithSize(4096), bk::lru::WithAge(600)});
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& k = keys[i++ & 0xffff];
    if (!c.Get(k)) c.Set(k, 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruWithExpiry);

}  // namespace
