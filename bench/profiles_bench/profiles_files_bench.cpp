// Profile-file work on realistic sizes: the import's repairs over a large
// profile, gzip decoding, and a merge of two members with many proxies
// (the merge must stay linear in the proxies).
#include "core/merge.h"
#include "core/profile_import.h"
#include "engine/config/test_fakes.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

namespace {

using namespace bk;

// Measures three kinds of work on generated profiles: the chain of text repairs, decompression of
// a gzip body made once in memory, and merging two JSON configs. The text profile is written to
// keep the repairs busy, with a tab before each proxy, a geodata-mode line and unquoted
// hexadecimal short-id values. Its size follows the proxy count, and the throughput figures are
// based on the length of that plain text. The merge inputs are built separately, as JSON values
// with overlapping proxy names.
std::string bigProfile(int proxies) {
  std::string s = "mixed-port: 7890\ngeodata-mode: false\nproxies:\n";
  for (int i = 0; i < proxies; ++i) {
    s += fmt::format("\t- {{name: node-{}, type: ss, server: s{}.example.com, port: 443, cipher: aes-128-gcm, "
                     "password: pw, short-id: 0a1b{}}}\n",
                     i, i, i % 10);
  }
  return s;
}

void BM_ImportRepairs(benchmark::State& state) {
  std::string doc = bigProfile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Only the intermediate results are moved along; doc itself stays as it was, so each round
    // repairs the same text.
    auto a = core::patchYamlTabs(doc);
    auto b = core::patchGeodataMode(std::move(a));
    auto c = core::quoteHexShortIds(std::move(b));
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ImportRepairs)->Arg(1000)->Arg(20000);

void BM_Gunzip(benchmark::State& state) {
  std::string doc = bigProfile(20000);
  z_stream zs{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after the stream is set up, so it covers the gzip wrapper and a single
  // Z_FINISH call has room to complete.
  std::string gz(deflateBound(&zs, doc.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(doc.data());
  zs.avail_in = static_cast<uInt>(doc.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer from the upper bound to the bytes written; otherwise zero bytes would trail
  // the gzip data.
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  for (auto _ : state) benchmark::DoNotOptimize(core::decompressProfile(gz, {"gzip"}));
  // Counts decompressed bytes, so the rate is that of the output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Gunzip);

core::JsonValue member(int proxies, int offset) {
  core::JsonValue cfg = core::JsonValue::object();
  cfg["mixed-port"] = 7890;
  auto& list = cfg["proxies"] = core::JsonValue::array();
  core::JsonValue all = core::JsonValue::array();
  for (int i = 0; i < proxies; ++i) {
    int n = i + offset;  // overlapping halves give duplicates
    list.push_back({{"name", fmt::format("node-{}", n)}, {"type", "ss"}, {"server", fmt::format("s{}.example.com", n)},
                    {"port", 443}});
    all.push_back(fmt::format("node-{}", n));
  }
  cfg["proxy-groups"] = core::JsonValue::array({{{"name", "All"}, {"type", "select"}, {"proxies", all}}});
  return cfg;
}

void BM_Merge(benchmark::State& state) {
  config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
  int n = static_cast<int>(state.range(0));
  // With n = 500, A holds node-0 to node-499 and B node-250 to node-749, so 250 names occur in
  // both. Both also bring a group called All.
  std::vector<core::MergeInput> inputs{{member(n, 0), "A"}, {member(n, n / 2), "B"}};
  for (auto _ : state) benchmark::DoNotOptimize(core::mergeProfileConfigs(inputs));
  // Counts the proxies of both inputs, duplicates included.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * n);
}
BENCHMARK(BM_Merge)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
