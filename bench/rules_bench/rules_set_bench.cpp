// RULE-SET lookups on a 500,000-entry domain set and address set.
#include "engine/rules/provider/strategy.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

namespace {

using namespace bk::rules::provider;

const RuleStrategyPtr& Domains() {
  static const RuleStrategyPtr s = [] {
    std::vector<std::string> entries;
    entries.reserve(500'000);
    for (int i = 0; i < 500'000; ++i) entries.push_back(fmt::format("+.d{}.example{}.com", i, i % 97));
    return RulesParseInline(entries, NewStrategy(RuleBehavior::Domain, nullptr));
  }();
  return s;
}

const RuleStrategyPtr& Addresses() {
  static const RuleStrategyPtr s = [] {
    std::vector<std::string> entries;
    entries.reserve(500'000);
    for (int i = 0; i < 500'000; ++i) {
      entries.push_back(fmt::format("{}.{}.{}.0/24", 1 + (i >> 16) % 200, (i >> 8) & 255, i & 255));
    }
    return RulesParseInline(entries, NewStrategy(RuleBehavior::IPCIDR, nullptr));
  }();
  return s;
}

void BM_DomainSet(benchmark::State& state) {
  const auto& s = Domains();
  bk::constant::Metadata hit;
  hit.Host = "www.d123456.example69.com";
  bk::constant::Metadata miss;
  miss.Host = "www.d123456.example70.com";
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Match(state.range(0) ? hit : miss, {}));
  }
}
BENCHMARK(BM_DomainSet)->Arg(1)->Arg(0);

void BM_IpcidrSet(benchmark::State& state) {
  const auto& s = Addresses();
  bk::constant::Metadata m;
  m.DstIP = *bk::net::IpAddr::Parse(state.range(0) ? "5.10.20.30" : "250.1.1.1");
  for (auto _ : state) benchmark::DoNotOptimize(s->Match(m, {}));
}
BENCHMARK(BM_IpcidrSet)->Arg(1)->Arg(0);

}  // namespace
