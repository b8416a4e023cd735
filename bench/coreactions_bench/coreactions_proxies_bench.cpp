// "getProxies" for a large subscription: 5,000 outbounds in 200 selector
// groups (25 members each, every outbound in one group) under GLOBAL. The
// app polls it about once a second, so one encoding must stay far below
// that; the counter "seconds_per_poll" is one answer's share of that second.
#include "core/proxies_actions.h"
#include "core/proxy_fakes_test.h"

#include <benchmark/benchmark.h>

namespace {

using namespace bk;
using namespace bk::core::testing;

core::ProxiesTable Subscription(int proxies, int groups) {
  core::ProxiesTable table;
  std::vector<constant::ProxyPtr> groupList;
  int perGroup = proxies / groups;
  for (int g = 0; g < groups; ++g) {
    std::vector<constant::ProxyPtr> members;
    for (int i = 0; i < perGroup; ++i) {
      auto p = std::make_shared<ChainProxy>(fmt::format("node-{:03}-{:02} \u00e9 HK", g, i), "",
                                            constant::AdapterType::Shadowsocks);
      table[p->Name()] = p;
      members.push_back(p);
    }
    auto group = Selector(fmt::format("group-{:03}", g), members);
    table[group->Name()] = group;
    groupList.push_back(group);
  }
  auto global = Selector("GLOBAL", groupList);
  table["GLOBAL"] = global;
  return table;
}

void BM_GetProxies(benchmark::State& state) {
  auto table = Subscription(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::map<std::string, std::string> nows;
    auto out = core::marshalProxies(table, &nows);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["seconds_per_poll"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
  core::resetGroupShapes();
}
BENCHMARK(BM_GetProxies)->Args({5000, 200})->Args({500, 20})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
