/*
 * Checks how the tunnel picks a proxy, repairs metadata, retries dials and admits traffic, using
 * fake proxies, rules and hooks. The fixture tests install tables through the tunnel's global
 * setters, pass a metadata record to resolveMetadata or preHandleMetadata, and compare the result.
 * Because that state is shared by the whole process, the fixture resets it around each test, and
 * the plain tests that touch it set it back themselves. The retry test drives its coroutine by
 * hand under a fake clock, so no real time is spent waiting.
 */
#include "engine/tunnel/tunnel.h"

#include "engine/common/net/test_util.h"
#include "engine/tunnel/packet_sender.h"
#include "engine/tunnel/test_doubles.h"

#include <gtest/gtest.h>

namespace bk::tunnel {
namespace {

namespace asio = boost::asio;
using constant::AdapterType;
using testing::FakeProxy;
using testing::FnRule;

// DstIP stays unset, so a rule that needs an address has to resolve the host first. The process
// lookup test relies on source port 40000.
constant::MetadataPtr Meta(std::string host = "example.com") {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstPort = 443;
  m->SrcIP = net::IpAddr::V4(127, 0, 0, 1);
  m->SrcPort = 40000;
  return m;
}

// Installs a fresh set of tables and hooks for one test.
class TunnelTest : public ::testing::Test {
 protected:
  // DIRECT and GLOBAL have to be in the table, because the tests expect the modes and the no-match
  // fallback to find them under these names.
  void SetUp() override {
    direct = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
    global = std::make_shared<FakeProxy>("GLOBAL", AdapterType::Selector);
    proxies = {{"DIRECT", direct}, {"GLOBAL", global}};
    UpdateProxies(proxies, {});
    UpdateRules({}, nullptr, {});
    SetMode(TunnelMode::Rule);
    SetFindProcessMode(process::FindProcessMode::Strict);
    SetResolverHooks({});
    SetProcessFinder(nullptr);
  }
  // Hooks and finders capture locals of the test body by reference. Those locals are gone by now,
  // so the callbacks must be dropped before anything can call them again.
  void TearDown() override {
    SetResolverHooks({});
    SetProcessFinder(nullptr);
    SetMode(TunnelMode::Rule);
  }
  // Publishes the whole map again rather than the one new entry. A proxy with a name already in
  // use takes the place of the earlier one.
  void Add(const std::shared_ptr<FakeProxy>& p) {
    proxies[p->Name()] = p;
    UpdateProxies(proxies, {});
  }
  // Folds error, missing proxy and chosen proxy into one string for easy comparison. Resolution
  // may change the record behind m, so a test that reuses it carries those changes along.
  std::string Chosen(const constant::MetadataPtr& m) {
    auto r = resolveMetadata(m);
    if (!r) return "error: " + r.error().Message();
    return r->proxy ? r->proxy->Name() : "<none>";
  }

  std::shared_ptr<FakeProxy> direct, global;
  ProxyTable proxies;
};

TEST(ModeTest, TextForms) {
  EXPECT_EQ(UnmarshalTunnelMode("Rule").value(), TunnelMode::Rule);
  EXPECT_EQ(UnmarshalTunnelMode("GLOBAL").value(), TunnelMode::Global);
  EXPECT_EQ(UnmarshalTunnelMode("direct").value(), TunnelMode::Direct);
  EXPECT_EQ(UnmarshalTunnelMode("auto").error().Message(), "invalid mode");
  // A value outside the enum must still give a text instead of failing.
  EXPECT_EQ(MarshalText(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(String(TunnelStatus::Inner), "inner");
}

TEST(StatusGateTest, Table) {
  struct Case {
    TunnelStatus status;
    constant::Type type;
    bool pass;
  };
  // Suspend stops both types, Inner lets only INNER through, and Running lets both pass.
  for (auto c : {Case{TunnelStatus::Suspend, constant::Type::INNER, false},
                 Case{TunnelStatus::Suspend, constant::Type::HTTP, false},
                 Case{TunnelStatus::Inner, constant::Type::INNER, true},
                 Case{TunnelStatus::Inner, constant::Type::HTTP, false},
                 Case{TunnelStatus::Running, constant::Type::HTTP, true},
                 Case{TunnelStatus::Running, constant::Type::INNER, true}}) {
    SetStatus(c.status);
    constant::Metadata m;
    m.Type = c.type;
    EXPECT_EQ(StatusAllows(m), c.pass) << String(c.status) << " " << constant::String(c.type);
  }
  // The last case leaves the global status at Running, so the gate is closed again for whatever
  // runs next.
  SetStatus(TunnelStatus::Suspend);
}

TEST_F(TunnelTest, ModesAndSpecialProxy) {
  auto proxy = std::make_shared<FakeProxy>("p", AdapterType::Socks5);
  Add(proxy);
  UpdateRules({std::make_shared<FnRule>("p", [](auto&, auto&) { return true; })}, nullptr, {});
  EXPECT_EQ(Chosen(Meta()), "p");
  SetMode(TunnelMode::Global);
  EXPECT_EQ(Chosen(Meta()), "GLOBAL");
  SetMode(TunnelMode::Direct);
  EXPECT_EQ(Chosen(Meta()), "DIRECT");
  auto m = Meta();
  // The mode is still Direct here, so getting "p" below shows that a named proxy wins over the
  // mode. An unknown name is an error and doesn't fall back to DIRECT.
  m->SpecialProxy = "missing";
  EXPECT_EQ(Chosen(m), "error: proxy missing not found");
  m->SpecialProxy = "p";
  EXPECT_EQ(Chosen(m), "p");
}

TEST_F(TunnelTest, RuleWalk) {
  auto noUdp = std::make_shared<FakeProxy>("no-udp", AdapterType::Http, false);
  auto pass = std::make_shared<FakeProxy>("pass", AdapterType::Pass);
  auto group = std::make_shared<FakeProxy>("group", AdapterType::Selector);
  group->member = pass;
  auto last = std::make_shared<FakeProxy>("last", AdapterType::Socks5);
  Add(noUdp);
  Add(pass);
  Add(group);
  Add(last);
  auto all = [](auto&, auto&) { return true; };
  // Every rule matches, so the outcome depends on which targets are usable. "missing" names no
  // proxy and "group" currently leads to a Pass member, so both are skipped. TCP then stops at
  // "no-udp", while UDP skips that one as well and ends at "last".
  UpdateRules({std::make_shared<FnRule>("missing", all), std::make_shared<FnRule>("group", all),
               std::make_shared<FnRule>("no-udp", all), std::make_shared<FnRule>("last", all)},
              nullptr, {});
  auto tcp = Meta();
  EXPECT_EQ(Chosen(tcp), "no-udp");
  auto udp = Meta();
  udp->NetWork = constant::NetWork::UDP;
  EXPECT_EQ(Chosen(udp), "last");

  UpdateRules({std::make_shared<FnRule>("last", [](auto&, auto&) { return false; })}, nullptr, {});
  auto r = resolveMetadata(Meta());
  EXPECT_EQ(r->proxy->Name(), "DIRECT");
  // A null rule tells the fallback to DIRECT apart from a rule that chose DIRECT.
  EXPECT_EQ(r->rule, nullptr);
}

TEST_F(TunnelTest, SubRulesAndCheckPassRule) {
  auto passRule = std::make_shared<FakeProxy>("pr", AdapterType::PassRule);
  auto group = std::make_shared<FakeProxy>("g", AdapterType::Selector);
  group->member = passRule;
  auto p = std::make_shared<FakeProxy>("p", AdapterType::Socks5);
  Add(passRule);
  Add(group);
  Add(p);
  bool sawPassRule = false;
  auto sub = std::make_shared<SubRuleTable>();
  (*sub)["inner"] = {std::make_shared<FnRule>("p", [&](auto&, const constant::RuleMatchHelper& h) {
    // The check looks through a group to its current member: "g" holds a PassRule proxy and gives
    // true, while an ordinary proxy and an unknown name both give false.
    sawPassRule = h.CheckPassRule("g") && !h.CheckPassRule("p") && !h.CheckPassRule("nope");
    return true;
  })};
  UpdateRules({}, sub, {});
  auto m = Meta();
  // The main rule list is empty, so "p" can only come from the sub-rule set.
  m->SpecialRules = "inner";
  EXPECT_EQ(Chosen(m), "p");
  EXPECT_TRUE(sawPassRule);
  m->SpecialRules = "absent";
  EXPECT_EQ(Chosen(m), "DIRECT");
}

// Two rematch outbounds that point at each other stop at the second visit.
class RematchProxy : public FakeProxy {
 public:
  RematchProxy(std::string name, std::string target) : FakeProxy(std::move(name), AdapterType::Rematch), target_(target) {}
  // Dialing makes no connection. It writes the next rule set into the shared metadata, where the
  // caller sees it, and returns success with a null connection.
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr m) override {
    m->SpecialRules = target_;
    co_return constant::ConnPtr{};
  }

 private:
  std::string target_;
};

TEST_F(TunnelTest, RematchCycleStops) {
  auto a = std::make_shared<RematchProxy>("ra", "set-b");
  auto b = std::make_shared<RematchProxy>("rb", "set-a");
  Add(a);
  Add(b);
  auto all = [](auto&, auto&) { return true; };
  auto sub = std::make_shared<SubRuleTable>();
  (*sub)["set-a"] = {std::make_shared<FnRule>("ra", all)};
  (*sub)["set-b"] = {std::make_shared<FnRule>("rb", all)};
  // The main rule picks ra, whose dial selects set-b. That picks rb, whose dial selects set-a,
  // which leads to ra again, and there the walk ends. ra isn't dialed a second time, so
  // SpecialRules keeps "set-a".
  UpdateRules({std::make_shared<FnRule>("ra", all)}, sub, {});
  auto m = Meta();
  EXPECT_EQ(Chosen(m), "ra");
  EXPECT_EQ(m->SpecialRules, "set-a");
}

TEST_F(TunnelTest, LazyResolveAndProcessLookup) {
  int resolves = 0;
  ResolverHooks hooks;
  hooks.ResolveIP = [&](const std::string&) -> Result<net::IpAddr> {
    ++resolves;
    return net::IpAddr::V4(93, 184, 216, 34);
  };
  SetResolverHooks(hooks);
  int lookups = 0;
  SetProcessFinder([&](std::string_view net, const net::IpAddr&, std::uint16_t port) -> Result<process::ProcessInfo> {
    ++lookups;
    EXPECT_EQ(net, "tcp");
    EXPECT_EQ(port, 40000);
    return process::ProcessInfo{1000, "/usr/bin/curl"};
  });
  auto p = std::make_shared<FakeProxy>("REJECT", AdapterType::Reject);
  Add(p);
  // The rule asks for the process and the address twice each, so the counters show whether the
  // first answer is reused. FindProcess can be empty when no lookup is on offer, hence the test
  // before the call.
  UpdateRules({std::make_shared<FnRule>("REJECT",
                                        [](constant::Metadata& m, const constant::RuleMatchHelper& h) {
                                          if (h.FindProcess) {
                                            h.FindProcess();
                                            h.FindProcess();
                                          }
                                          h.ResolveIP();
                                          h.ResolveIP();
                                          // The finder reports only a full path, so this matches
                                          // only if Process was filled with its last part.
                                          return m.Process == "curl";
                                        })},
              nullptr, {});
  auto m = Meta();
  EXPECT_EQ(Chosen(m), "REJECT");
  EXPECT_EQ(resolves, 1);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(m->ProcessPath, "/usr/bin/curl");
  EXPECT_EQ(m->Uid, 1000u);
  EXPECT_EQ(m->DstIP, net::IpAddr::V4(93, 184, 216, 34));

  // Inner connections and mode off look nothing up; always looks up first.
  auto inner = Meta();
  // With no lookup Process stays empty, the rule fails and the fallback DIRECT is chosen.
  inner->Type = constant::Type::INNER;
  EXPECT_EQ(Chosen(inner), "DIRECT");
  EXPECT_EQ(lookups, 1);
  SetFindProcessMode(process::FindProcessMode::Off);
  EXPECT_EQ(Chosen(Meta()), "DIRECT");
  EXPECT_EQ(lookups, 1);
  SetFindProcessMode(process::FindProcessMode::Always);
  EXPECT_EQ(Chosen(Meta()), "REJECT");
  // One more lookup, not three: the result found ahead of the rules also serves the rule.
  EXPECT_EQ(lookups, 2);
}

TEST_F(TunnelTest, MetadataRepair) {
  auto fake = net::IpAddr::V4(198, 18, 0, 5);
  ResolverHooks hooks;
  hooks.MappingEnabled = [] { return true; };
  hooks.IsFakeIP = [](const net::IpAddr& ip) { return ip.As4()[0] == 198; };
  hooks.FindHostByIP = [fake](const net::IpAddr& ip) -> std::optional<std::string> {
    if (ip == fake) return "known.example";
    return std::nullopt;
  };
  hooks.HostsAlias = [](const std::string& h) -> std::optional<std::string> {
    if (h == "alias.example") return "target.example";
    return std::nullopt;
  };
  SetResolverHooks(hooks);

  constant::Metadata m;
  m.DstIP = fake;
  ASSERT_TRUE(preHandleMetadata(m));
  EXPECT_EQ(m.Host, "known.example");
  // The fake address has to go once the host is restored, since it means nothing outside the local
  // mapping.
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DNSMode, constant::DNSMode::FakeIP);

  constant::Metadata unknown;
  unknown.DstIP = net::IpAddr::V4(198, 18, 0, 9);
  EXPECT_EQ(preHandleMetadata(unknown).error().Message(), "fake DNS record 198.18.0.9 missing");

  constant::Metadata alias;
  alias.Host = "alias.example";
  ASSERT_TRUE(preHandleMetadata(alias));
  EXPECT_EQ(alias.Host, "target.example");

  constant::Metadata literal;
  // An IPv4-mapped literal moves out of Host and becomes a plain IPv4 address in DstIP.
  literal.Host = "::ffff:10.0.0.1";
  fixMetadata(literal);
  EXPECT_EQ(literal.Host, "");
  EXPECT_EQ(literal.DstIP, net::IpAddr::V4(10, 0, 0, 1));
}

TEST(RetryTest, FinalErrorsStopAndOthersRetryTenTimes) {
  ScopedFakeClock clock;
  struct Case {
    Error err;
    int attempts;
  };
  // The final error is wrapped in a dial message, so it has to be recognized inside the longer
  // text.
  for (const auto& c : {Case{Error::Wrap("dial example.com", Error("couldn't find ip")), 1},
                        Case{Error("connection refused"), 10}}) {
    asio::io_context io;
    int attempts = 0;
    int reported = 0;
    std::optional<Result<int>> out;
    std::function<awaitable<Result<int>>(ContextPtr)> dial = [&](ContextPtr) -> awaitable<Result<int>> {
      ++attempts;
      co_return Fail(c.err);
    };
    std::function<void(const Error&)> onError = [&](const Error&) { ++reported; };
    asio::co_spawn(io, retry<int>(Context::Background(), dial, onError),
                   [&](std::exception_ptr, Result<int> r) { out = std::move(r); });
    // poll runs what is ready without blocking. If the coroutine is then asleep, one second is
    // enough to wake it, because no backoff is longer than that.
    while (!out) {
      io.poll();
      if (clock->Sleepers() > 0) clock->Advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(attempts, c.attempts) << c.err.Message();
    // The callback also hears about the last failure, after which no retry follows.
    EXPECT_EQ(reported, c.attempts);
    EXPECT_EQ(out->error().Message(), c.err.Message());
  }
}

TEST(RetryTest, BackoffBounds) {
  EXPECT_EQ(RetryBackoff(1), std::chrono::milliseconds(10));
  // The delay may vary between calls, so each step is sampled 50 times. The upper bound doubles
  // until the cap: 20 ms for n = 2, 640 ms for n = 7, then 1 s from n = 8, where doubling would
  // give 1280 ms.
  for (int n = 2; n <= 10; ++n) {
    for (int i = 0; i < 50; ++i) {
      auto d = RetryBackoff(n);
      EXPECT_GE(d, std::chrono::milliseconds(10));
      EXPECT_LE(d, std::min<Duration>(std::chrono::seconds(1), std::chrono::milliseconds(10) * (1 << (n - 1))));
    }
  }
}

TEST(UdpRoadTest, WorkerCountAndIPv6Reject) {
  EXPECT_GE(UdpWorkerCount(), 4u);
  ResolverHooks hooks;
  hooks.IPv6Disabled = [] { return true; };
  SetResolverHooks(hooks);
  struct Case {
    const char* dst;
    constant::Type type;
    bool reject;
  };
  // Only a public IPv6 target arriving through TUN is rejected. The private fd00::1, IPv4 in plain
  // or mapped form, and the same public address over SOCKS5 all pass.
  for (auto c : {Case{"2001:db8::1", constant::Type::TUN, true}, Case{"fd00::1", constant::Type::TUN, false},
                 Case{"1.2.3.4", constant::Type::TUN, false}, Case{"::ffff:1.2.3.4", constant::Type::TUN, false},
                 Case{"2001:db8::1", constant::Type::SOCKS5, false}}) {
    constant::Metadata m;
    m.Type = c.type;
    m.DstIP = net::IpAddr::Parse(c.dst).value();
    EXPECT_EQ(shouldRejectIPv6UDP(m), c.reject) << c.dst;
  }
  // This test has no fixture to clear the hook for it.
  SetResolverHooks({});
}

}  // namespace
}  // namespace bk::tunnel
