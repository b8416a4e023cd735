/*
 * Runs the engine-backed hooks against real parts: groups and providers parsed from a small
 * profile, a cache file in a temporary directory, and the DNS state that a LiveEngine applies. The
 * fixture opens a cache file for each test and hands it to the hooks, so a test can act through a
 * hook and check the file directly, or the reverse. Awaitable hooks are run to their end by
 * RunTask. The DNS state, the UI updater and the store-selected switch live outside the fixture,
 * so a test must set what it relies on.
 */
#include "engine/hub/hub.h"

#include "engine/adapter/outboundgroup/builders.h"
#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/adapter/parser.h"
#include "engine/component/resolver/facade.h"
#include "engine/config/config.h"
#include "engine/constant/path.h"
#include "engine/hub/executor/live_engine.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace bk::hub {
namespace {

namespace asio = boost::asio;
namespace cachefile = component::profile::cachefile;
using route::GroupKind;

// Drives one awaitable on a context of its own. The future carries the result, and an exception
// thrown inside the coroutine comes out of get().
template <class T>
T RunTask(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  // Must come before get(): no other thread runs this context, so waiting on the future first
  // would block for good.
  io.run();
  return f.get();
}

// Members point at a closed loopback port: a latency test fails at once.
constexpr const char* kProfile = R"(
proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}
  - {name: s2, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: Sel, type: select, proxies: [s1, s2]}
  - {name: Auto, type: url-test, proxies: [s1, s2], url: "http://127.0.0.1:1/"}
  - {name: Fb, type: fallback, proxies: [s1, s2], url: "http://127.0.0.1:1/"}
  - {name: LB, type: load-balance, proxies: [s1, s2], url: "http://127.0.0.1:1/"}
rule-providers:
  inl: {type: inline, behavior: domain, payload: [example.com]}
rules:
  - MATCH,Sel
)";

// Gives the two DNS hooks answers that can be told apart: Exchange gets the upstream's name error,
// Relay gets an address from the fake-IP pool.
constexpr const char* kDnsProfile = R"(
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: ["rcode://name_error"]
)";

class HubHooks : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the builders are in place by the time a test
  // parses a profile.
  static void SetUpTestSuite() {
    adapter::RegisterProxyBuilders();
    outboundgroup::RegisterGroupBuilders();
  }
  void SetUp() override {
    dir = std::move(support::TempDir::Create("hubwire").value());
    constant::SetHomeDir(dir->str());
    cache = cachefile::CacheFile::Open(dir->Sub("cache.db"));
    // The getter holds its own copy of the pointer, so the hooks use this test's file and not the
    // process-wide one.
    hooks = MakeLiveHooks([c = cache] { return c; });
  }
  void TearDown() override {
    // The switch is not part of the fixture; setting it here keeps a test that turned it off from
    // changing the next one.
    cachefile::SetStoreSelected(true);
    if (cache) (void)cache->Close();
  }
  // A failed parse is recorded without ending the test and gives null, which is why callers follow
  // with ASSERT_TRUE.
  std::shared_ptr<config::Config> Parse(const char* doc) {
    auto cfg = config::Parse(doc);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : nullptr;
  }
  // Pass groups only: for any other adapter the cast gives null.
  static std::string Now(const constant::ProxyPtr& p) {
    return dynamic_cast<outboundgroup::ProxyGroup*>(p->Adapter().get())->Now();
  }

  std::unique_ptr<support::TempDir> dir;
  cachefile::CacheFilePtr cache;
  route::LiveHooks hooks;
};

TEST_F(HubHooks, GroupKindsSelectionAndTests) {
  auto cfg = Parse(kProfile);
  ASSERT_TRUE(cfg);
  const auto& px = cfg->Proxies;
  // GLOBAL and DIRECT are not in the profile; parsing adds them. Both url-test and fallback count
  // as AutoSelect, while load-balance is a group whose member cannot be chosen, hence Other.
  const std::vector<std::pair<std::string, GroupKind>> kinds = {
      {"Sel", GroupKind::Select},  {"Auto", GroupKind::AutoSelect}, {"Fb", GroupKind::AutoSelect},
      {"LB", GroupKind::Other},    {"GLOBAL", GroupKind::Select},   {"s1", GroupKind::None},
      {"DIRECT", GroupKind::None},
  };
  for (const auto& [name, kind] : kinds) {
    ASSERT_TRUE(px.contains(name)) << name;
    EXPECT_EQ(hooks.KindOf(px.at(name)), kind) << name;
  }
  EXPECT_EQ(hooks.KindOf(nullptr), GroupKind::None);

  auto sel = px.at("Sel");
  EXPECT_TRUE(RunTask(hooks.SelectMember(sel, "s2")));
  EXPECT_EQ(Now(sel), "s2");
  // An unknown member is refused and the earlier choice stays, so s2 is still current below.
  auto bad = RunTask(hooks.SelectMember(sel, "nope"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(Now(sel), "s2");
  auto lb = RunTask(hooks.SelectMember(px.at("LB"), "s1"));
  ASSERT_FALSE(lb);
  EXPECT_EQ(lb.error().Message(), "Must be a Selector");

  // A fixed choice of an automatic group, and its release.
  auto autoGroup = px.at("Auto");
  hooks.ForceSet(autoGroup, "s2");
  EXPECT_EQ(Now(autoGroup), "s2");
  hooks.ForceSet(autoGroup, "");
  hooks.ForceSet(px.at("s1"), "s2");  // not a group: nothing happens

  // Every member fails against the closed port.
  auto delays = RunTask(hooks.GroupURLTest(sel, Context::Background(), "http://127.0.0.1:1/", {}));
  ASSERT_FALSE(delays);
  // When no member answers, the call fails as a whole instead of returning an empty set of delays.
  EXPECT_EQ(delays.error().Message(), "get delay: all proxies timeout");
  // A plain proxy has no members to test, so this is an error too.
  EXPECT_FALSE(RunTask(hooks.GroupURLTest(px.at("s1"), Context::Background(), "http://127.0.0.1:1/", {})));
}

TEST_F(HubHooks, ProviderJsonForms) {
  auto cfg = Parse(kProfile);
  ASSERT_TRUE(cfg);
  // The profile declares no proxy provider; "default" comes from the parse.
  ASSERT_TRUE(cfg->Providers.contains("default"));
  auto pj = hooks.ProviderJSON(cfg->Providers.at("default"));
  ASSERT_TRUE(pj) << pj.error().Message();
  auto p = nlohmann::json::parse(*pj);
  EXPECT_EQ(p["name"], "default");
  EXPECT_TRUE(p["proxies"].is_array());

  ASSERT_TRUE(cfg->RuleProviders.contains("inl"));
  auto rj = hooks.RuleProviderJSON(cfg->RuleProviders.at("inl"));
  ASSERT_TRUE(rj);
  auto r = nlohmann::json::parse(*rj);
  EXPECT_EQ(r["name"], "inl");
  // The inline payload holds one domain, so the count is 1.
  EXPECT_EQ(r["ruleCount"], 1);
}

TEST_F(HubHooks, StorageAndSelectionsGoToTheCacheFile) {
  ASSERT_TRUE(cache->HasDB());
  EXPECT_EQ(hooks.StorageGet("dash"), std::nullopt);
  hooks.StorageSet("dash", "{\"theme\":\"dark\"}");
  EXPECT_EQ(hooks.StorageGet("dash"), "{\"theme\":\"dark\"}");
  // An empty value is still a stored value: it reads back as "", while a deleted or unknown key
  // reads as nullopt.
  hooks.StorageSet("dash", "");
  EXPECT_EQ(hooks.StorageGet("dash"), "");
  hooks.StorageDelete("dash");
  EXPECT_EQ(hooks.StorageGet("dash"), std::nullopt);
  // Over the key limit: skipped, not stored.
  hooks.StorageSet(std::string(65, 'k'), "v");
  EXPECT_EQ(hooks.StorageGet(std::string(65, 'k')), std::nullopt);

  hooks.SetSelected("Sel", "s2");
  // Read from the file itself, to show that the hook wrote through to it.
  auto m = cache->SelectedMap();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("Sel"), "s2");
  // With storing switched off the hook drops the write, so the file keeps s2 and not s1.
  cachefile::SetStoreSelected(false);
  hooks.SetSelected("Sel", "s1");
  cachefile::SetStoreSelected(true);
  EXPECT_EQ(cache->SelectedMap()->at("Sel"), "s2");
}

TEST_F(HubHooks, DnsHooksFollowTheAppliedSection) {
  // The explicit id 7 lets the relayed reply be matched to this query at the end of the chain.
  auto query = dnsmsg::Message::Query("a.example.", dnsmsg::type::kA, 7);
  auto wire = query.Pack();
  ASSERT_TRUE(wire);

  // DNS off: both answer that, and there is no fake-IP pool.
  executor::LiveEngine engine;
  engine.UpdateDNS(config::DNSConfig{}, true);
  EXPECT_FALSE(hooks.HasFakeIP());
  // Flushing without a pool counts as success, not as an error.
  EXPECT_TRUE(hooks.FlushFakeIP());
  auto off = RunTask(hooks.Exchange(Context::Background(), query));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "DNS section is disabled");
  auto offRelay = RunTask(hooks.Relay(Context::Background(), *wire, 2048));
  ASSERT_FALSE(offRelay);
  EXPECT_EQ(offRelay.error().Message(), "DNS section is disabled");

  auto cfg = Parse(kDnsProfile);
  ASSERT_TRUE(cfg);
  engine.SetHosts(cfg->Hosts);
  engine.SetStoreFakeIP(false);
  engine.UpdateDNS(cfg->DNS, false);
  // The default resolver asks its upstream, which says NXDOMAIN.
  auto answer = RunTask(hooks.Exchange(Context::Background(), dnsmsg::Message::Query("x.test.", dnsmsg::type::kA)));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->header.rcode, dnsmsg::rcode::kNameError);
  // The local service's chain answers from the fake-IP pool, with the query's id.
  auto relayed = RunTask(hooks.Relay(Context::Background(), *wire, 2048));
  ASSERT_TRUE(relayed) << relayed.error().Message();
  auto m = dnsmsg::Message::Unpack(*relayed);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, 7);
  ASSERT_EQ(m->answer.size(), 1u);
  EXPECT_TRUE(hooks.HasFakeIP());
  EXPECT_TRUE(hooks.FlushFakeIP());
  hooks.FlushDnsCache();

  // Turning the section off again must take the pool away, and it keeps the fake-IP setup from
  // reaching later tests.
  engine.UpdateDNS(config::DNSConfig{}, true);
  EXPECT_FALSE(hooks.HasFakeIP());
}

TEST_F(HubHooks, UiDownloadNeedsAnUpdater) {
  // Clears the process-wide updater first, so the result does not depend on what ran before.
  SetUIUpdater(nullptr);
  auto st = RunTask(hooks.DownloadUI());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "external-ui is not set");
}

}  // namespace
}  // namespace bk::hub
