/*
 * Feeds whole documents through Parse or ParseRawConfig and checks either fields of the resulting
 * Config or the text of the error. The fixture installs fake proxy builders and a controlled IPv6
 * probe, so results don't depend on the addresses of the machine running the tests. Parsing stops
 * at the first failing section, so an expected message also pins down the order in which sections
 * run.
 */
#include "engine/config/config.h"

#include "engine/config/test_fakes.h"
#include "engine/constant/path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace bk::config {
namespace {

class ParseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProxyBuilders(testing_fakes::FakeBuilders());
    // The lambda reads has_ipv6 when it is called, so a test can flip the field between two parses
    // without installing the probe again.
    SetIPv6Probe([this] { return has_ipv6; });
  }
  void TearDown() override {
    SetProxyBuilders({});
    // The probe captures the fixture and an updater may capture a test's locals, so a hook left
    // installed would let a later parse reach objects that no longer exist.
    SetIPv6Probe({});
    SetTemporaryGeneralUpdater({});
  }
  // Starts true, so tests that don't touch it see the IPv6 defaults, such as the tun address list.
  bool has_ipv6 = true;
};

TEST_F(ParseConfigTest, EmptyDocumentDefaults) {
  auto cfg = Parse("");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const auto& tun = (*cfg)->General.Tun;
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run when it is
  // empty.
  ASSERT_EQ(tun.inet4_address.size(), 1u);
  EXPECT_EQ(tun.inet4_address[0].String(), "198.18.0.1/30");
  ASSERT_TRUE(tun.inet6_address);
  EXPECT_EQ((*tun.inet6_address)[0].String(), "fdfe:dcba:9876::1/126");
  EXPECT_EQ((*cfg)->General.Mode, TunnelMode::Rule);
  EXPECT_TRUE((*cfg)->Proxies.contains("GLOBAL"));
  EXPECT_EQ((*cfg)->DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ((*cfg)->DNS.FakeIPRange->String(), "198.18.0.1/16");
  EXPECT_FALSE((*cfg)->DNS.FakeIPSkipper);  // redir-host
  EXPECT_EQ((*cfg)->General.TuicServer.max_idle_time, 15000);
  ASSERT_NE((*cfg)->Hosts->Search("localhost"), nullptr);
}

// The gate can close in two ways, by the probe finding no address or by the document saying ipv6:
// false. Either one alone removes the IPv6 tun address.
TEST_F(ParseConfigTest, IPv6Gate) {
  has_ipv6 = false;
  // Unmarshalled separately instead of through Parse, because the gate writes into raw and the
  // test has to look at raw afterwards. A valid IPv6 range is dropped silently here, not reported
  // as an error.
  auto raw = UnmarshalRawConfig("dns: {fake-ip-range6: 'fc00::/18'}\n");
  ASSERT_TRUE(raw);
  auto cfg = ParseRawConfig(*raw);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE((*cfg)->General.Tun.inet6_address);
  EXPECT_FALSE((*cfg)->DNS.FakeIPRange6);
  EXPECT_EQ(raw->dns.fake_ip_range6, "");

  // With the probe passing again, only the document's own setting can close the gate.
  has_ipv6 = true;
  auto off = Parse("ipv6: false\n");
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->General.Tun.inet6_address);
}

TEST_F(ParseConfigTest, SectionsFromDocuments) {
  auto cfg = Parse(R"(
dns:
  fake-ip-range: 10.0.0.5/8
authentication: ["alice:pa:ss", "nocolon"]
proxies: [{name: p, type: socks5}]
proxy-groups: [{name: g, type: select, proxies: [p]}]
tunnels: ["tcp,127.0.0.1:1053,1.1.1.1:53,g"]
hosts:
  a.example: b.example
  b.example: 10.1.1.1
  "*.wild.example": [10.2.2.2, 10.2.2.3]
rules: ["DOMAIN,x.example,g", "MATCH,DIRECT"]
sniffer:
  enable: true
  override-destination: true
  sniff:
    tls: {ports: [443, 8443]}
    HTTP: {ports: ["80", "8000-8080"], override-destination: false}
  skip-dst-address: [10.0.0.0/8, 192.168.0.0/16]
  force-domain: ["+.force.example"]
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const Config& c = **cfg;
  EXPECT_EQ(c.General.Tun.inet4_address[0].String(), "10.0.0.5/30");
  // Two entries give one user, since "nocolon" has no separator and is skipped without failing the
  // parse.
  ASSERT_EQ(c.Users.size(), 1u);
  EXPECT_EQ(c.Users[0].User, "alice");
  // The split is at the first colon, so later colons belong to the password.
  EXPECT_EQ(c.Users[0].Pass, "pa:ss");
  ASSERT_EQ(c.Tunnels.size(), 1u);
  EXPECT_EQ(c.Rules.size(), 2u);
  ASSERT_NE(c.Hosts->Search("a.example"), nullptr);
  EXPECT_TRUE(c.Hosts->Search("a.example")->data.IsDomain);
  ASSERT_NE(c.Hosts->Search("x.wild.example"), nullptr);
  EXPECT_EQ(c.Hosts->Search("x.wild.example")->data.IPs.size(), 2u);
  ASSERT_EQ(c.Sniffer.Sniffers.size(), 2u);
  // The document's "tls" is stored under the upper-case key. It has no override of its own and
  // inherits true from the section, while HTTP's own false wins over that default.
  EXPECT_TRUE(c.Sniffer.Sniffers.at("TLS").OverrideDest);
  EXPECT_FALSE(c.Sniffer.Sniffers.at("HTTP").OverrideDest);
  // 8050 falls inside "8000-8080", which shows that ports may be given as strings and ranges as
  // well as plain numbers.
  EXPECT_TRUE(c.Sniffer.Sniffers.at("HTTP").Ports.Check(8050));
  // Plain prefixes are collected into one matcher, hence one entry holding two items rather than
  // two entries.
  ASSERT_EQ(c.Sniffer.SkipDstAddress.size(), 1u);
  EXPECT_EQ(c.Sniffer.SkipDstAddress[0].items.size(), 2u);
}

// Each document sets just enough to trigger one error and leaves the rest at defaults. Indexes in
// the messages count from zero, so the fourth force-domain item is reported as [3]. The listeners
// row relies on no listener parser being installed.
TEST_F(ParseConfigTest, DocumentErrors) {
  struct Case {
    const char* doc;
    const char* text;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {"tunnels: [\"tcp,127.0.0.1:1053,1.1.1.1:53,nowhere\"]", "tunnel proxy nowhere not found"},
      {"external-ui-name: ../up", "external UI name is not local: ../up"},
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true}",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"dns: {default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {fake-ip-range: 'fc00::/18'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {fake-ip-range6: '10.0.0.0/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"dns: {proxy-server-nameserver-policy: {a.example: 1.1.1.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {nameserver-policy: {'bad..example': 1.1.1.1}}", "dns.nameserver-policy[0]: ..."},
      {"dns: {nameserver: ['ftp://x']}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['IP-CIDR,10.0.0.0/8,fake-ip']}",
       "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,fake-ip] error: rule type 'IP-CIDR' not supported, only "
       "domain-based rules allowed"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.example,maybe']}",
       "dns.fake-ip-filter[0] [DOMAIN,a.example,maybe] error: invalid action 'maybe', must be 'fake-ip' or 'real-ip'"},
      {"hosts: {a.example: b.example, b.example: a.example}", "b.example, there is a cycle in domain name mapping"},
      {"hosts: {a.example: [10.0.0.1, nope]}", "[10.0.0.1 nope] is not a valid value"},
      {"sniffer: {sniff: {ssh: {ports: [22]}}}", "not find the sniffer[ssh]"},
      {"sniffer: {force-domain: [a.example, b.example, c.example, 'bad..example']}", "sniffer.force-domain[3]: ..."},
      {"sniffer: {skip-src-address: [10.0.0.0/33]}", "error in skip-src-address, error:..."},
      {"rules: ['DOMAIN,x.example,nowhere']", "rules[0] [DOMAIN,x.example,nowhere] error: proxy [nowhere] not found"},
      {"listeners: [{name: in, type: socks}]", "listener 0: listener parser is not supported in this build"},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.doc);
    // ASSERT leaves the whole test, so a document that parses unexpectedly also ends the remaining
    // rows. It has to, as there is no error to read below; a mere text mismatch lets the loop go
    // on.
    ASSERT_FALSE(cfg) << c.doc;
    std::string want = c.text;
    if (want.ends_with("...")) {
      // Drops just the three dots, so "dns.nameserver-policy[0]: ..." is compared as a prefix
      // including its trailing space.
      want.resize(want.size() - 3);
      EXPECT_TRUE(cfg.error().Message().starts_with(want)) << c.doc << " -> " << cfg.error().Message();
    } else {
      EXPECT_EQ(cfg.error().Message(), want) << c.doc;
    }
  }
}

// The empty IPv4 range is accepted in fake-ip mode because an IPv6 range is given; with both empty
// the parse fails. This counts on has_ipv6 staying true, since the gate would otherwise empty the
// IPv6 range too.
TEST_F(ParseConfigTest, FakeIpRulesAndRangesThatPass) {
  auto cfg = Parse(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-range: ""
  fake-ip-range6: "fc00::/18"
  fake-ip-filter-mode: rule
  fake-ip-filter: ["DOMAIN-SUFFIX,lan.example,real-ip", "MATCH,fake-ip"]
  default-nameserver: ["https://1.1.1.1/dns-query", "8.8.8.8", "8.8.8.8:53"]
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE((*cfg)->DNS.FakeIPRange);
  EXPECT_TRUE((*cfg)->DNS.FakeIPRange6);
  ASSERT_TRUE((*cfg)->DNS.FakeIPSkipper);
  EXPECT_EQ((*cfg)->DNS.FakeIPSkipper->Rules.size(), 2u);
  EXPECT_EQ((*cfg)->DNS.DefaultNameserver.size(), 2u);  // equal records count once
}

TEST_F(ParseConfigTest, ControllerPathMustBeSafe) {
  // Must come before the parses, which check external-ui against this directory.
  constant::SetHomeDir("/tmp/bk-config-home");
  auto cfg = Parse("external-ui: /etc\nproxies: [{name: p}]\n");
  ASSERT_FALSE(cfg);
  // Refused before any proxy is parsed (that proxy would fail with "missing type").
  EXPECT_TRUE(cfg.error().Message().starts_with("path is not subpath of home directory or SAFE_PATHS: /etc"))
      << cfg.error().Message();
  // A relative path is taken as lying under the home directory, so it passes the check that /etc
  // failed.
  EXPECT_TRUE(Parse("external-ui: ui\n"));
}

TEST_F(ParseConfigTest, GeneralSettingsAreRestoredOnFailure) {
  int applied = 0, restored = 0;
  std::string seen_loader;
  // Stands in for the engine: it counts each application and returns an undo that counts each
  // restore, so the two totals show whether they pair up.
  SetTemporaryGeneralUpdater([&](const General& g) -> std::function<void()> {
    applied++;
    seen_loader = g.GeodataLoader;
    return [&] { restored++; };
  });
  // The sniffer error arises after the general settings were applied, so there is something to
  // undo. The recorded loader shows that the updater received the parsed general record.
  auto bad = Parse("geodata-loader: standard\nsniffer: {sniff: {ssh: {ports: [22]}}}\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(seen_loader, "standard");
  ASSERT_TRUE(Parse(""));
  // The undo also runs after a successful parse, taking the count from 1 to 2: the temporary
  // settings don't outlive parsing either way.
  EXPECT_EQ(restored, 2);
}

}  // namespace
}  // namespace bk::config
