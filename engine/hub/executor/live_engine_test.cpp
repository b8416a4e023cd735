/*
 * Drives a LiveEngine with small in-memory profiles and checks what it leaves in the process-wide
 * slots for the resolvers, dialer, DNS service and dashboard updater. A profile is parsed, handed
 * to the engine piece by piece, and the assertions then read the slots through their global
 * accessors instead of asking the engine. Those slots outlive an engine, so the DNS fixture
 * switches DNS off again after each test.
 */
#include "engine/hub/executor/live_engine.h"

#include "engine/component/dialer/resolver.h"
#include "engine/component/resolver/facade.h"
#include "engine/component/updater/ui_updater.h"
#include "engine/config/test_fakes.h"
#include "engine/dns/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace bk::hub::executor {
namespace {

namespace asio = boost::asio;
using dnsmsg::Message;

// Runs one coroutine to its end on a private io_context. The spawned coroutine counts as
// outstanding work, so run() returns once it has finished; get() then does not block and rethrows
// whatever the coroutine threw.
template <class T>
T RunTask(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// Upstreams are fixed-rcode clients, so nothing leaves the process: the
// main list answers NXDOMAIN, the policy's REFUSED.
constexpr const char* kProfile = R"(
hosts: {"static.test": 192.0.2.9, "+.wild.test": 192.0.2.10}
dns:
  enable: true
  ipv6: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ["skip.test"]
  use-hosts: true
  use-system-hosts: false
  nameserver: ["rcode://name_error"]
  nameserver-policy: {"+.policy.test": "rcode://refused"}
  direct-nameserver: ["rcode://server_failure"]
)";

class LiveDnsTest : public ::testing::Test {
 protected:
  // Both hooks are process-wide, which is why TearDown empties them. The fixed probe answer keeps
  // the results independent of the machine's own IPv6 support.
  void SetUp() override {
    config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
    config::SetIPv6Probe([] { return true; });
  }
  void TearDown() override {
    config::DNSConfig off;
    engine.UpdateDNS(off, true);
    engine.SetHosts(nullptr);
    config::SetProxyBuilders({});
    config::SetIPv6Probe({});
  }
  std::shared_ptr<config::Config> Apply(const char* doc) {
    auto cfg = config::Parse(doc);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
    // value, so a failed parse must leave here before cfg is dereferenced. Callers stop on the
    // null pointer.
    if (!cfg) return nullptr;
    // UpdateDNS has no hosts parameter, so the table has to reach the engine before it.
    engine.SetHosts((*cfg)->Hosts);
    engine.UpdateGeneral((*cfg)->General, false);
    engine.SetStoreFakeIP(false);
    engine.UpdateDNS((*cfg)->DNS, (*cfg)->General.IPv6);
    return *cfg;
  }
  static Result<Message> Serve(const std::string& name, std::uint16_t qtype = dnsmsg::type::kA) {
    auto svc = dns::DefaultService();
    if (!svc) return Fail("no service");
    return RunTask(svc->ServeMsg(Context::Background(), Message::Query(name, qtype, 7)));
  }
  // Skips answer records of other types; without an A record the result is a default address,
  // which callers detect with IsValid().
  static net::IpAddr FirstA(const Message& m) {
    for (const auto& rr : m.answer) {
      if (const auto* a = std::get_if<dnsmsg::rdata::A>(&rr.data)) return net::IpAddr::V4(a->addr);
    }
    return {};
  }
  LiveEngine engine;
};

TEST_F(LiveDnsTest, InstalledSlotsAnswerThroughTheNewObjects) {
  ASSERT_TRUE(Apply(kProfile));

  auto enhancer = resolver::ActiveEnhancer();
  ASSERT_TRUE(enhancer);
  EXPECT_TRUE(enhancer->MappingEnabled());
  ASSERT_TRUE(resolver::MainResolver());
  // Despite the name, true is the expected value for a resolver that answers, as the exchanges
  // further down show.
  EXPECT_TRUE(resolver::MainResolver()->Invalid());
  EXPECT_TRUE(resolver::DirectConnResolver());
  EXPECT_FALSE(resolver::ProxyServerResolver());  // none configured
  EXPECT_TRUE(dialer::DefaultResolver());
  // The dialer's slot is filled even though the profile names no proxy server resolver and the
  // resolver slot above is empty.
  EXPECT_TRUE(dialer::ProxyServerHostResolver());
  EXPECT_TRUE(dialer::DirectHostResolver());
  EXPECT_NE(dialer::DirectHostResolver(), dialer::DefaultResolver());

  // A fake address from the pool, remembered by the host mapper.
  auto a = Serve("a.example.");
  ASSERT_TRUE(a) << a.error().Message();
  auto fake = FirstA(*a);
  ASSERT_TRUE(fake.IsValid());
  EXPECT_TRUE(enhancer->IsFakeIP(fake)) << fake.String();
  // The query carried a trailing dot, but the remembered name comes back without it.
  EXPECT_EQ(resolver::FindHostByIP(fake), "a.example");

  // The filter sends a name to the resolver, whose main upstream says NXDOMAIN.
  auto skipped = Serve("skip.test.");
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_EQ(skipped->header.rcode, dnsmsg::rcode::kNameError);

  // The policy picks its own upstream; other names use the main list.
  auto main = resolver::MainResolver();
  auto pol = RunTask(main->ExchangeContext(Context::Background(), Message::Query("x.policy.test.", dnsmsg::type::kA)));
  ASSERT_TRUE(pol) << pol.error().Message();
  EXPECT_EQ(pol->header.rcode, dnsmsg::rcode::kRefused);
  // Asking the resolver directly bypasses the service's fake addresses: y.other.test is not in the
  // filter, yet it gets the upstream's NXDOMAIN.
  auto other = RunTask(main->ExchangeContext(Context::Background(), Message::Query("y.other.test.", dnsmsg::type::kA)));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->header.rcode, dnsmsg::rcode::kNameError);

  // Hosts first, for the dialer too, wildcard entries included.
  auto ips = RunTask(dialer::DefaultResolver()->LookupIP(Context::Background(), "static.test", 0));
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "192.0.2.9");
  auto wild = RunTask(dialer::DefaultResolver()->LookupIP(Context::Background(), "a.wild.test", 4));
  ASSERT_TRUE(wild) << wild.error().Message();
  EXPECT_EQ((*wild)[0].String(), "192.0.2.10");
  // A "+." entry covers the bare domain as well as the names below it.
  auto bare = RunTask(dialer::DefaultResolver()->LookupIP(Context::Background(), "wild.test", 4));
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ((*bare)[0].String(), "192.0.2.10");
}

TEST_F(LiveDnsTest, AReapplyKeepsTheFakeMappings) {
  ASSERT_TRUE(Apply(kProfile));
  auto first = Serve("keep.example.");
  ASSERT_TRUE(first);
  auto ip = FirstA(*first);
  ASSERT_TRUE(ip.IsValid());
  auto old = resolver::ActiveEnhancer();

  ASSERT_TRUE(Apply(kProfile));
  // The old enhancer is still held here, so its address cannot be reused and differing pointers
  // prove a new object.
  EXPECT_NE(resolver::ActiveEnhancer(), old);
  // Looked up before any new query, so the mapping must have been carried over from the first
  // apply, not created again.
  EXPECT_EQ(resolver::FindHostByIP(ip), "keep.example");
  auto again = Serve("keep.example.");
  ASSERT_TRUE(again);
  EXPECT_EQ(FirstA(*again), ip);
}

// Goes around Apply on purpose, since that would call SetHosts. The profile still has use-hosts
// on, so UpdateDNS must cope with a hosts table that was never set.
TEST_F(LiveDnsTest, AnEngineWithoutHostsStillServes) {
  auto cfg = config::Parse(kProfile);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  engine.UpdateGeneral((*cfg)->General, false);
  engine.UpdateDNS((*cfg)->DNS, (*cfg)->General.IPv6);
  auto m = Serve("nohosts.example.");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(FirstA(*m).IsValid());
}

TEST(LiveEngineUpdater, EveryApplyReplacesTheDashboardUpdater) {
  LiveEngine engine;
  config::Controller c;
  engine.UpdateUpdater({}, c);
  auto first = component::updater::CurrentUIUpdater();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->AutoDownload());
  engine.UpdateUpdater({}, c);
  EXPECT_NE(component::updater::CurrentUIUpdater(), first);
  c.ExternalUIName = "../escape";
  engine.UpdateUpdater({}, c);
  // A name that climbs out of its directory yields no updater, and the one from the previous call
  // is removed instead of staying in place.
  EXPECT_EQ(component::updater::CurrentUIUpdater(), nullptr);
}

TEST_F(LiveDnsTest, OffClearsEverySlotButTheSystemHostsFlag) {
  ASSERT_TRUE(Apply(R"(
dns:
  enable: true
  enhanced-mode: normal
  use-system-hosts: true
  nameserver: ["rcode://name_error"]
  proxy-server-nameserver: ["rcode://refused"]
)"));
  EXPECT_TRUE(resolver::SystemHostsEnabled());
  // This slot and the service are checked while filled, so that finding them empty after the
  // second apply proves they were cleared.
  EXPECT_TRUE(resolver::ProxyServerResolver());
  ASSERT_TRUE(dns::DefaultService());
  // Normal mode: no fake addresses, no remembered names.
  EXPECT_FALSE(resolver::ActiveEnhancer()->MappingEnabled());

  ASSERT_TRUE(Apply("dns: {enable: false}\n"));
  EXPECT_FALSE(resolver::MainResolver());
  EXPECT_FALSE(resolver::ProxyServerResolver());
  EXPECT_FALSE(resolver::DirectConnResolver());
  EXPECT_FALSE(resolver::ActiveEnhancer());
  EXPECT_FALSE(dns::DefaultService());
  EXPECT_FALSE(dialer::DefaultResolver());
  EXPECT_FALSE(dialer::ProxyServerHostResolver());
  EXPECT_FALSE(dialer::DirectHostResolver());
  // The flag keeps the value from the first profile; switching DNS off does not reset it.
  EXPECT_TRUE(resolver::SystemHostsEnabled());
  EXPECT_FALSE(Serve("a.example."));
}

}  // namespace
}  // namespace bk::hub::executor
