// A provider's override section with five expressions applied to a
// document of 1,000 proxies, as one refresh does.
#include "engine/adapter/provider/override/override_schema.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

namespace bk::provider {
namespace {

using V = OverrideValue;

// Measures the cost of rewriting proxy entries with override expressions, and separately the cost
// of compiling one. Proxies() builds the sample document and Schema() compiles the expressions,
// both before the timing starts; the timed loop copies the document and applies the schema to each
// entry.
std::vector<V> Proxies() {
  std::vector<V> out;
  out.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    out.push_back(V::MakeMap({{"name", V(fmt::format("HK {:03d} | premium", i))},
                              {"type", V(i % 3 == 0 ? "ss" : "vmess")},
                              {"server", V(fmt::format("node{}.example.com", i))},
                              {"port", V(10000 + i)},
                              {"udp", V(false)},
                              {"tags", V::MakeList({V("a"), V("b"), V(i)})},
                              {"ws-opts", V::MakeMap({{"path", V("/ws")},
                                                      {"headers", V::MakeMap({{"Host", V("cdn.example")}})}})}}));
  }
  return out;
}

OverrideSchema Schema() {
  OverrideSchema s;
  s.AdditionalPrefix = "[sub] ";
  // The raw strings need the X delimiter because some bodies contain a parenthesis followed by a
  // quote, which would end a plain one early. Taken in order, they turn the port of entry 0 from
  // 10000 into 10001, and its tags from a, b, 0 into b, 0, bench.
  const char* exprs[] = {
      R"X(.name |= sub(" \\| premium$"; ""))X",
      R"X((select(.type == "ss") | .udp) = true)X",
      R"X(.port += 1 | .tags += ["bench"])X",
      R"X(.ws-opts.headers.Host = "\(.server)")X",
      R"X(del(.tags[0]) | .label = (.name | upcase))X",
  };
  for (const char* e : exprs) s.OverrideExpr.push_back(NewOverrideExpr(e).value());
  return s;
}

void BM_ApplyFiveExpressionsTo1000Proxies(benchmark::State& state) {
  const OverrideSchema schema = Schema();
  const std::vector<V> proxies = Proxies();
  for (auto _ : state) {
    // Apply changes entries in place, so every pass needs a fresh copy; otherwise ports would keep
    // rising and tags piling up. The copy is part of the measured time.
    std::vector<V> doc = proxies;
    for (auto& p : doc) {
      if (!schema.Apply(p)) state.SkipWithError("apply failed");
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(proxies.size()));
}
BENCHMARK(BM_ApplyFiveExpressionsTo1000Proxies)->Unit(benchmark::kMillisecond);

void BM_CompileExpression(benchmark::State& state) {
  for (auto _ : state) {
    auto e = NewOverrideExpr(R"X((select(.type == "ss") | .ws-opts.headers) *= {"X": "\(.name)-\(.port)"})X");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CompileExpression);

}  // namespace
}  // namespace bk::provider

// Supplies main(), which runs the benchmarks registered in the objects linked with it.
BENCHMARK_MAIN();
