// RULE-SET lookups on a 500,000-entry domain set and address set: the bare
// sets, the RULE-SET rule through the provider registry at 1 and 15 threads,
// and the cost of a refresh (parsing the set's text, reading its KRS file).
#include "engine/rules/provider/krs.h"
#include "engine/rules/provider/rule_provider.h"
#include "engine/rules/provider/rule_set.h"
#include "engine/rules/provider/strategy.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <span>

namespace {

using namespace bk::rules::provider;

const std::vector<std::string>& DomainEntries() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> out;
    out.reserve(500'000);
    for (int i = 0; i < 500'000; ++i) out.push_back(fmt::format("+.d{}.example{}.com", i, i % 97));
    return out;
  }();
  return entries;
}

const RuleStrategyPtr& Domains() {
  static const RuleStrategyPtr s = RulesParseInline(DomainEntries(), NewStrategy(RuleBehavior::Domain, nullptr));
  return s;
}

// The set as a downloaded text file holds it.
const std::string& DomainText() {
  static const std::string text = [] {
    std::string out;
    for (const auto& e : DomainEntries()) out.append(e).push_back('\n');
    return out;
  }();
  return text;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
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

// The RULE-SET rule as the dispatcher asks it: registry lookup by name, the
// provider's current set, then the set. Arg 1: a hit.
void BM_RuleSetRule(benchmark::State& state) {
  static const auto installed = [] {
    std::map<std::string, bk::constant::provider::RuleProviderPtr> table;
    table["ads"] = std::make_shared<InlineProvider>("ads", RuleBehavior::Domain, DomainEntries(), nullptr);
    SetRuleProviders([table](const std::string& name) -> bk::constant::provider::RuleProviderPtr {
      auto it = table.find(name);
      return it == table.end() ? nullptr : it->second;
    });
    return true;
  }();
  benchmark::DoNotOptimize(installed);
  static const auto rule = NewRuleSet("ads", "REJECT", false, false);
  bk::constant::Metadata m;
  m.Host = state.range(0) ? "www.d123456.example69.com" : "www.d123456.example70.com";
  const bk::constant::RuleMatchHelper helper;
  for (auto _ : state) benchmark::DoNotOptimize(rule->Match(m, helper).first);
}
BENCHMARK(BM_RuleSetRule)->Arg(1)->Arg(0)->Threads(1)->Threads(15)->UseRealTime();

// A refresh of the domain set from its 500,000-line text file.
void BM_ParseDomainText(benchmark::State& state) {
  const auto& text = DomainText();
  for (auto _ : state) {
    auto r = RulesParse(Bytes(text), NewStrategy(RuleBehavior::Domain, nullptr), RuleFormat::TextRule);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDomainText)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same refresh from the set's KRS file.
void BM_ParseDomainKrs(benchmark::State& state) {
  static const std::string krs = [] {
    std::string out;
    if (!ConvertToKrs(Bytes(DomainText()), RuleBehavior::Domain, RuleFormat::TextRule, out)) std::abort();
    return out;
  }();
  for (auto _ : state) {
    auto r = RulesParse(Bytes(krs), NewStrategy(RuleBehavior::Domain, nullptr), RuleFormat::KrsRule);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["krs_bytes"] = static_cast<double>(krs.size());
}
BENCHMARK(BM_ParseDomainKrs)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
