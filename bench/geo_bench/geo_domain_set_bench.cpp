// Lookups per second and bytes per entry of the succinct domain set, the
// label trie and an std::unordered_set walked suffix by suffix, for 100,000
// and 1,000,000 domains ("+." patterns: the domain and everything below).
#include "bench/geo_bench/geo_alloc_counter.h"
#include "engine/component/trie/domain.h"
#include "engine/component/trie/domain_set.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace bk::component::trie;

// The index in the first label makes each name unique, while zones repeat every 5000 names. Index
// 1 gives h1x36.zone1.net. The same index gives the same name each time, so Queries can rebuild
// stored names without keeping a list.
std::string Domain(std::size_t i) {
  static const char* tlds[] = {"com", "net", "org", "io", "cn", "de", "jp", "co.uk", "ru", "info"};
  return fmt::format("h{}x{}.zone{}.{}", i, (i * 2654435761u) % 977, i % 5000, tlds[i % 10]);
}

// Half hits below a stored domain, half misses in the same zones.
std::vector<std::string> Queries(std::size_t n) {
  std::vector<std::string> q;
  for (std::size_t i = 0; i < 4096; ++i) {
    // 7919 shares no factor with the sizes used here, so the 4096 steps reach different entries
    // spread over the whole range.
    const std::size_t k = (i * 7919) % n;
    q.push_back(i % 2 == 0 ? "www." + Domain(k) : fmt::format("miss{}.zone{}.com", k, k % 5000));
  }
  return q;
}

// A finished set with the heap bytes it holds, kept together so the figure survives into later
// runs.
struct Built {
  DomainSetPtr set;
  long long bytes;
};

// Keeps one set per size, because the library may call a benchmark function several times while it
// settles the iteration count, and a million inserts each time would be slow. References into a
// std::map stay valid when other sizes are added.
const Built& SetOf(std::size_t n) {
  static std::map<std::size_t, Built> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const long long before = geo_bench::Held();
  DomainSetBuilder b;
  for (std::size_t i = 0; i < n; ++i) (void)b.Insert("+." + Domain(i));
  // The builder's texts are freed inside Build, so only the set stays.
  auto set = b.Build();
  // The right side of an assignment is evaluated first, so Held() is read before the cache
  // allocates its own node.
  return cache[n] = Built{set, geo_bench::Held() - before};
}

void BM_DomainSetHas(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Built& built = SetOf(n);
  const auto q = Queries(n);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask wraps the index at the 4096 queries without a division.
    hits += built.set->Has(q[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_entry"] = static_cast<double>(built.bytes) / static_cast<double>(n);
}
BENCHMARK(BM_DomainSetHas)->Arg(100000)->Arg(1000000);

// Stores the bare domains and gets the "+." meaning from the lookup, which tries the name and then
// each parent.
void BM_UnorderedSetSuffixWalk(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const long long before = geo_bench::Held();
  std::unordered_set<std::string> set;
  for (std::size_t i = 0; i < n; ++i) set.insert(Domain(i));
  // Covers the set's nodes, its bucket array and the strings too long to be stored in place.
  const long long bytes = geo_bench::Held() - before;
  const auto q = Queries(n);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    std::string_view name = q[i++ & 4095];
    // The name itself, then every suffix after a dot.
    bool hit = false;
    // Declared outside the walk so its buffer is reused; the set's count needs a std::string,
    // hence the copy of each suffix.
    std::string probe;
    while (true) {
      probe.assign(name);
      if (set.count(probe) > 0) {
        hit = true;
        break;
      }
      const auto dot = name.find('.');
      if (dot == std::string_view::npos) break;
      name.remove_prefix(dot + 1);
    }
    hits += hit;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(n);
}
BENCHMARK(BM_UnorderedSetSuffixWalk)->Arg(100000)->Arg(1000000);

void BM_DomainTrieSearch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const long long before = geo_bench::Held();
  DomainTrie<bool> trie;
  for (std::size_t i = 0; i < n; ++i) (void)trie.Insert("+." + Domain(i), true);
  trie.Optimize();
  // Measured after Optimize, so the figure describes the trie in the state that is searched.
  const long long bytes = geo_bench::Held() - before;
  const auto q = Queries(n);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += trie.Search(q[i++ & 4095]) != nullptr;
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(n);
}
BENCHMARK(BM_DomainTrieSearch)->Arg(100000)->Arg(1000000);

// Times inserting and building together. The patterns are made beforehand, so formatting them is
// not counted.
void BM_DomainSetBuild(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> patterns;
  for (std::size_t i = 0; i < n; ++i) patterns.push_back("+." + Domain(i));
  for (auto _ : state) {
    // Every iteration starts from an empty builder, so its allocations are part of the cost.
    DomainSetBuilder b;
    for (const auto& p : patterns) (void)b.Insert(p);
    benchmark::DoNotOptimize(b.Build());
  }
  // Items are patterns, so the rate reads as domains built per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DomainSetBuild)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
