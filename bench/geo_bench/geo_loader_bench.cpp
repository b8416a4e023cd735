// Load time and peak heap of the two geo list loaders picking one list out
// of a GeoSite.dat of 400 lists x 500 domains and a GeoIP.dat of 250
// countries x 2000 ranges; the wanted entry is the last in each file.
#include "bench/geo_bench/geo_alloc_counter.h"
#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/router/config_pb.h"
#include "engine/constant/path.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace bk::component::geodata;

// Times pulling one list out of each data file with the loaders named standard and
// memconservative, and tracks how far the heap grows while doing so. TheFiles() writes both files
// once into a temporary home directory that the four benchmarks share and that is removed at exit.
// BM_Load then notes the bytes held, resets the peak, loads, and keeps the largest rise over all
// passes, which Report publishes as a counter.
struct Files {
  Files() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/geo-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    bk::constant::SetHomeDir(dir);
    router::GeoSiteList sites;
    for (int l = 0; l < 400; ++l) {
      router::GeoSite s{fmt::format("L{}", l), {}};
      for (int d = 0; d < 500; ++d) s.domain.push_back({router::Domain::Domain_, fmt::format("d{}.l{}.example", d, l), {}});
      sites.entry.push_back(std::move(s));
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a loader can open the file.
    std::ofstream(dir + "/GeoSite.dat", std::ios::binary) << router::Encode(sites);
    router::GeoIPList ips;
    for (int c = 0; c < 250; ++c) {
      router::GeoIP g{fmt::format("C{}", c), {}, false};
      for (int r = 0; r < 2000; ++r) {
        const std::uint32_t v = static_cast<std::uint32_t>(c) << 24 | static_cast<std::uint32_t>(r) << 8;
        g.cidr.push_back({std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), 0}, 24});
      }
      ips.entry.push_back(std::move(g));
    }
    std::ofstream(dir + "/GeoIP.dat", std::ios::binary) << router::Encode(ips);
  }
  ~Files() { std::filesystem::remove_all(dir); }
  std::string dir;
};

const Files& TheFiles() {
  static Files f;
  return f;
}

void Report(benchmark::State& state, long long peak_over) {
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_over);
}

template <bool Site>
void BM_Load(benchmark::State& state, const char* loader_name) {
  // Called before the timed loop so that the first benchmark doesn't count the building of the
  // files.
  TheFiles();
  long long worst = 0;
  for (auto _ : state) {
    // The base must be read before the loader exists, because the loader's own memory is part of
    // what is measured.
    const long long base = geo_bench::Held();
    geo_bench::ResetPeak();
    auto loader = GetGeoDataLoader(loader_name);
    if constexpr (Site) {
      auto r = (*loader)->LoadSiteByPath("GeoSite.dat", "L399");
      if (!r || r->size() != 500) state.SkipWithError("load failed");
      benchmark::DoNotOptimize(r);
    } else {
      auto r = (*loader)->LoadIPByPath("GeoIP.dat", "C249");
      if (!r || r->size() != 2000) state.SkipWithError("load failed");
      benchmark::DoNotOptimize(r);
    }
    // The result has left its scope by now, but the peak still covers it. With 10 MB held before
    // and a peak of 25 MB, the pass counts 15 MB.
    worst = std::max(worst, geo_bench::Peak() - base);
  }
  Report(state, worst);
}

void BM_LoadGeoSiteStandard(benchmark::State& s) { BM_Load<true>(s, "standard"); }
void BM_LoadGeoSiteMemConservative(benchmark::State& s) { BM_Load<true>(s, "memconservative"); }
void BM_LoadGeoIPStandard(benchmark::State& s) { BM_Load<false>(s, "standard"); }
void BM_LoadGeoIPMemConservative(benchmark::State& s) { BM_Load<false>(s, "memconservative"); }
BENCHMARK(BM_LoadGeoSiteStandard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGeoSiteMemConservative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGeoIPStandard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGeoIPMemConservative)->Unit(benchmark::kMillisecond);

}  // namespace
