// One connection walking 500 rules that all miss: the dispatcher's worst
// case before MATCH. Goal: under 2 us per walk, at 1 and 15 threads.
// Arg 2: ten of the rules are RULE-SET lines over 500,000-entry sets.
#include "engine/rules/parser.h"
#include "engine/rules/provider/rule_provider.h"
#include "engine/rules/provider/rule_set.h"
#include "engine/rules/wrapper/wrapper.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>

namespace {

using bk::constant::RulePtr;

// "big-domains" and "big-cidr", installed as the dispatcher's providers.
void InstallRuleSets() {
  using bk::rules::provider::InlineProvider;
  using bk::rules::provider::RuleBehavior;
  std::vector<std::string> domains, cidrs;
  for (int i = 0; i < 500'000; ++i) {
    domains.push_back(fmt::format("+.d{}.example{}.com", i, i % 97));
    cidrs.push_back(fmt::format("{}.{}.{}.0/24", 1 + (i >> 16) % 200, (i >> 8) & 255, i & 255));
  }
  std::map<std::string, bk::constant::provider::RuleProviderPtr> table;
  table["big-domains"] = std::make_shared<InlineProvider>("big-domains", RuleBehavior::Domain, domains, nullptr);
  table["big-cidr"] = std::make_shared<InlineProvider>("big-cidr", RuleBehavior::IPCIDR, cidrs, nullptr);
  // The table is captured by value, so the lookup keeps the providers alive after this function
  // returns.
  bk::rules::provider::SetRuleProviders([table](const std::string& name) -> bk::constant::provider::RuleProviderPtr {
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
  });
}

std::vector<RulePtr> MakeRules(bool wrapped, bool rule_sets) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    // Picks 49, 99 and so on up to 499. Five of these ask for the domain set (49, 149, ...) and
    // five for the address set (99, 199, ...). They all end in 9, so they replace lines of the
    // default case below.
    if (rule_sets && i % 50 == 49) {
      lines.push_back(i % 100 == 49 ? "RULE-SET,big-domains,P" : "RULE-SET,big-cidr,P,no-resolve");
      continue;
    }
    // Ten kinds of rule take turns, each with values that the metadata in BM_Match500Miss avoids;
    // the ranges in case 4, for example, start at 20004 while the request goes to port 443.
    switch (i % 10) {
      case 0: lines.push_back(fmt::format("DOMAIN-SUFFIX,site{}.example,P", i)); break;
      case 1: lines.push_back(fmt::format("DOMAIN,host{}.example.org,P", i)); break;
      case 2: lines.push_back(fmt::format("DOMAIN-KEYWORD,kw{}x,P", i)); break;
      case 3: lines.push_back(fmt::format("IP-CIDR,10.{}.0.0/16,P,no-resolve", i % 250)); break;
      case 4: lines.push_back(fmt::format("DST-PORT,{}-{},P", 20000 + i, 20010 + i)); break;
      case 5: lines.push_back(fmt::format("DOMAIN-WILDCARD,*.w{}.example,P", i)); break;
      case 6: lines.push_back(fmt::format("IN-NAME,listener{},P", i)); break;
      case 7: lines.push_back(fmt::format("AND,((NETWORK,UDP),(DST-PORT,{})),P", 1000 + i)); break;
      case 8: lines.push_back(fmt::format("SRC-IP-CIDR,192.168.{}.0/24,P", i % 250)); break;
      default: lines.push_back(fmt::format("DOMAIN-SUFFIX,cdn{}.example.net,P", i)); break;
    }
  }
  std::vector<RulePtr> rules;
  for (const auto& l : lines) {
    auto p = bk::rules::ParseRulePayload(l, true);
    auto r = bk::rules::ParseRule(p.tp, p.payload, p.target, p.params, nullptr);
    // A line that fails to parse ends the program, because a shorter list would make the walk look
    // faster.
    if (!r) std::abort();
    rules.push_back(wrapped ? bk::rules::wrapper::NewRuleWrapper(*r) : *r);
  }
  return rules;
}

const std::vector<RulePtr>& Rules(int kind) {
  // Static locals are initialised once even when 15 threads arrive together, the others waiting.
  // The first call builds all three lists, whatever kind it asks for, so it also pays for the
  // large sets.
  static const auto plain = MakeRules(false, false);
  static const auto with_stats = MakeRules(true, false);
  static const auto with_sets = [] {
    // Providers go in before the rules that name them are parsed.
    InstallRuleSets();
    return MakeRules(true, true);
  }();
  return kind == 0 ? plain : kind == 1 ? with_stats : with_sets;
}

// Arg 1: top-level rules as the dispatcher holds them (with statistics).
void BM_Match500Miss(benchmark::State& state) {
  // Fetched ahead of the loop, which keeps building the lists out of the timing.
  const auto& rules = Rules(static_cast<int>(state.range(0)));
  // Each value here has to miss all the rules. When adding a rule kind, check it against these
  // fields, or the walk no longer measures a pure miss.
  bk::constant::Metadata m;
  m.Host = "www.nothing-matches.test";
  m.DstIP = *bk::net::IpAddr::Parse("203.0.113.7");
  m.SrcIP = *bk::net::IpAddr::Parse("172.16.0.9");
  m.DstPort = 443;
  m.InName = "mixed";
  const bk::constant::RuleMatchHelper helper;
  for (auto _ : state) {
    bool hit = false;
    // The |= does not short-circuit, so all 500 rules are asked even after a hit.
    for (const auto& r : rules) hit |= r->Match(m, helper).first;
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_Match500Miss)->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace
