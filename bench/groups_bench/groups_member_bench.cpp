// Member choice per dial for each group kind (goal: well under 1 us), and
// parsing plus filtering a 10,000-proxy subscription.
#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/load_balance.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/url_test_group.h"
#include "engine/adapter/parser.h"
#include "engine/adapter/provider/proxies_parser.h"
#include "engine/adapter/provider/provider.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace bk {
namespace {

using namespace outboundgroup;

// Measures how long a proxy group needs to pick a member, and how long a large subscription text
// takes to parse. For the first part, Members() makes parsed proxies, Base() wraps them in a
// provider, and each BM_Choice function builds its group once and times only Unwrap. For the
// second, Subscription() writes the YAML text and BM_ParseSubscription runs one prepared parser
// over it again and again.
std::vector<ProxyPtr> Members(int n) {
  std::vector<ProxyPtr> out;
  for (int i = 0; i < n; ++i) {
    auto m = structure::Value::MakeMap(
        {{"name", fmt::format("node-{}", i)}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1080 + i}});
    out.push_back(adapter::ParseProxy(m).value());
  }
  return out;
}

// members must not be empty, since the first one doubles as the fallback.
GroupBaseOption Base(const std::vector<ProxyPtr>& members) {
  GroupBaseOption o;
  o.Name = "g";
  o.EmptyFallback = members.front();
  o.Providers = {provider::NewCompatibleProvider("g", members, provider::NewHealthCheck({})).value()};
  return o;
}

constant::Metadata Dest(int i) {
  constant::Metadata m;
  m.Host = fmt::format("www.site{}.com", i % 512);
  m.SrcIP = net::IpAddr::V4(192, 168, 1, static_cast<std::uint8_t>(i % 250));
  return m;
}

void BM_ChoiceSelector(benchmark::State& st) {
  auto ms = Members(static_cast<int>(st.range(0)));
  // node-7 exists at both sizes run, 16 and 256, so the named member can be found each time.
  auto g = NewSelector("node-7", Base(ms), {}).value();
  auto md = Dest(0);
  for (auto _ : st) benchmark::DoNotOptimize(g->Unwrap(md, true));
}
BENCHMARK(BM_ChoiceSelector)->Arg(16)->Arg(256);

void BM_ChoiceURLTest(benchmark::State& st) {
  auto ms = Members(static_cast<int>(st.range(0)));
  auto g = NewURLTest(50, Base(ms), {}).value();
  auto md = Dest(0);
  for (auto _ : st) benchmark::DoNotOptimize(g->Unwrap(md, true));
}
BENCHMARK(BM_ChoiceURLTest)->Arg(16)->Arg(256);

void BM_ChoiceFallback(benchmark::State& st) {
  auto ms = Members(static_cast<int>(st.range(0)));
  auto g = NewFallback(Base(ms), {}).value();
  auto md = Dest(0);
  for (auto _ : st) benchmark::DoNotOptimize(g->Unwrap(md, true));
}
BENCHMARK(BM_ChoiceFallback)->Arg(16)->Arg(256);

void BM_ChoiceLoadBalance(benchmark::State& st, const char* strategy) {
  auto ms = Members(static_cast<int>(st.range(0)));
  auto g = NewLoadBalance(strategy, "", Base(ms), {}).value();
  std::vector<constant::Metadata> dests;
  // Built ahead so that formatting host names stays out of the timing. The count is a power of
  // two, which lets the mask below wrap the index: 1024 & 1023 is 0. Hosts come round twice, but
  // with another source: site0 pairs with .0 and then with .12.
  for (int i = 0; i < 1024; ++i) dests.push_back(Dest(i));
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(g->Unwrap(dests[i++ & 1023], true));
}
BENCHMARK_CAPTURE(BM_ChoiceLoadBalance, consistent_hashing, "consistent-hashing")->Arg(16)->Arg(256);
BENCHMARK_CAPTURE(BM_ChoiceLoadBalance, round_robin, "round-robin")->Arg(16)->Arg(256);
BENCHMARK_CAPTURE(BM_ChoiceLoadBalance, sticky_sessions, "sticky-sessions")->Arg(16)->Arg(256);

std::string Subscription(int n) {
  static const char* regions[] = {"HK", "US", "JP", "SG", "DE"};
  std::string out = "proxies:\n";
  for (int i = 0; i < n; ++i) {
    out += fmt::format("  - {{name: \"{} {:05}\", type: socks5, server: 10.0.{}.{}, port: {}, udp: true}}\n",
                       regions[i % 5], i, (i / 250) % 250, i % 250 + 1, 1000 + i % 50000);
  }
  return out;
}

void BM_ParseSubscription(benchmark::State& st, const char* filter) {
  std::string doc = Subscription(10000);
  provider::ProxiesParserOption o;
  o.Name = "sub";
  o.Filter = filter;
  // Five zeros in a row occur only in the name of entry 0, "HK 00000".
  o.ExcludeFilter = "00000";
  // Turns one proxy map into a proxy tagged with the provider's name. BK_TRY hands a parse error
  // back to the caller, and the explicit conversion yields the pointer type the option asks for.
  o.ParseProxy = [](const structure::Value& m, const std::string& name) -> Result<constant::ProxyPtr> {
    BK_TRY(auto p, adapter::ParseProxy(m, {adapter::WithProviderName(name)}));
    return constant::ProxyPtr(std::move(p));
  };
  auto parse = provider::NewProxiesParser(o).value();
  std::size_t kept = 0;
  for (auto _ : st) {
    auto r = parse(doc);
    if (!r) {
      st.SkipWithError(r.error().Message().c_str());
      // SkipWithError doesn't leave the function, so the return is needed to keep a failed result
      // from being read below.
      return;
    }
    kept = r->size();
  }
  st.counters["proxies"] = static_cast<double>(kept);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * doc.size()));
}
BENCHMARK_CAPTURE(BM_ParseSubscription, all, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseSubscription, hk_or_jp, "^HK`(?i)jp")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bk
