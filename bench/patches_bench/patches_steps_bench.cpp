// The patch steps on a large profile (5,000 proxies, 300 groups, 20,000
// rules): exclusion filter, user nodes with regions, disabled groups,
// direct retargeting and the tail, measured as one applyPatchWithReport.
#include "core/config/patch.h"
#include "core/config/patch_steps.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

namespace cc = bk::core::config;

// Generates a YAML profile and a JSON patch as text, decodes each once, and times
// applyPatchWithReport on them. BM_ApplyPatch installs the default steps before anything else,
// then gives each iteration its own copy of the decoded profile. The generated names are the link
// between the two documents: proxies, groups, rules and the patch spell them separately, so a
// change to one naming formula has to be carried to the others.
std::string BigProfile() {
  std::string doc = "mode: rule\nproxies:\n";
  for (int i = 0; i < 5000; ++i) {
    doc += fmt::format("  - {{name: {}-{}, type: socks5, server: 10.{}.{}.1, port: 1080}}\n", i % 3 ? "HK" : "JP", i,
                       i / 256, i % 256);
  }
  doc += "proxy-groups:\n";
  for (int g = 0; g < 300; ++g) {
    doc += fmt::format("  - {{name: {}-g{}, type: {}, proxies: [", g % 2 ? "HK" : "JP", g, g % 3 ? "select" : "url-test");
    // Group g lists the 16 proxies from g*16 on, with the HK/JP choice repeated from the proxy
    // loop. The highest index is 299*16+15 = 4799, so % 5000 does not wrap yet; past 5000 the
    // prefix would come from the unwrapped index and stop matching the proxy's name.
    for (int k = 0; k < 16; ++k) doc += fmt::format("{}{}-{}", k ? ", " : "", (g * 16 + k) % 3 ? "HK" : "JP", (g * 16 + k) % 5000);
    doc += ", DIRECT]}\n";
  }
  doc += "rules:\n";
  for (int r = 0; r < 20000; ++r) {
    doc += r % 2 ? fmt::format("  - DOMAIN-SUFFIX,site{}.example,DIRECT\n", r)
                 : fmt::format("  - DOMAIN-SUFFIX,site{}.example,{}-g{}\n", r, r % 600 < 300 ? "JP" : "HK", r % 300);
  }
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

std::string BigPatch() {
  nlohmann::json nodes = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) {
    nodes.push_back({{"proxy", {{"name", fmt::format("HK user {}", i)}, {"type", "socks5"}, {"server", "10.9.9.9"}, {"port", 1}}},
                     {"regions", true}});
  }
  // Even groups are named JP and odd ones HK, so JP-g0 and HK-g1 both exist.
  nlohmann::json p = {{"node-exclude-filter", "(?i)expire|traffic"},
                      {"disabled-groups", {"JP-g0", "HK-g1"}},
                      {"nodes", nodes},
                      {"region-names", {"HK", "JP"}}};
  return p.dump();
}

void BM_ApplyPatch(benchmark::State& state) {
  cc::SetPatchSteps(cc::DefaultPatchSteps());
  auto base = bk::config::UnmarshalRawConfig(BigProfile());
  auto patch = cc::DecodePatchParams(nlohmann::json::parse(BigPatch()));
  if (!base || !patch) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Copied with the clock stopped, so every round starts from the unpatched profile and the copy
    // is not in the figure.
    auto raw = *base;
    state.ResumeTiming();
    auto out = cc::applyPatchWithReport(raw, *patch);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
