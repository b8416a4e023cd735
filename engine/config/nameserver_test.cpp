/*
 * Checks the server notation from text to finished value: scheme by scheme, then errors,
 * fragments, duplicates and policies. Tables drive the first two tests, with the entry printed on
 * failure so the bad row can be found.
 */
#include "engine/config/nameserver.h"

#include <gtest/gtest.h>

namespace bk::config {
namespace {

// Parses a single entry and returns its server. On failure it records the error and returns a
// default NameServer, so the calling test goes on with its other rows.
NameServer One(const std::string& entry, bool respect_rules = false) {
  auto r = parseNameServer({entry}, respect_rules, false);
  EXPECT_TRUE(r) << entry << ": " << (r ? "" : r.error().Message());
  if (!r || r->size() != 1) return {};
  return r->front();
}

// Rows pair an entry with the expected Net and Addr. They cover default ports, brackets around
// IPv6, the dropped query and the upper-case scheme.
TEST(NameServerTest, NotationTable) {
  struct Case {
    const char* entry;
    const char* net;
    const char* addr;
  } cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53"},
      {"2001:db8::1", "", "[2001:db8::1]:53"},
      {"dns.example", "", "dns.example:53"},
      {"udp://1.1.1.1:5353", "", "1.1.1.1:5353"},
      {"tcp://1.1.1.1", "tcp", "1.1.1.1:53"},
      {"tls://223.5.5.5", "tls", "223.5.5.5:853"},
      {"quic://[::1]", "quic", "[::1]:853"},
      {"https://doh.example/dns-query?x=1", "https", "https://doh.example:443/dns-query"},
      {"http://doh.example/q", "https", "http://doh.example:80/q"},
      {"HTTPS://user@1.2.3.4:8443/dns", "https", "https://user@1.2.3.4:8443/dns"},
      {"dhcp://eth0", "dhcp", "eth0"},
      {"dhcp://system", "system", ""},
      {"system", "system", ""},
      {"system://", "system", ""},
      {"rcode://refused", "rcode", "refused"},
      {"et://peer", "easytier", "peer"},
      {"ts://tail", "tailscale", "tail"},
  };
  for (const auto& c : cases) {
    NameServer ns = One(c.entry);
    EXPECT_EQ(ns.Net, c.net) << c.entry;
    EXPECT_EQ(ns.Addr, c.addr) << c.entry;
  }
}

// Rows that end in "format error: " leave the detail open, since only the start of the message is
// compared.
TEST(NameServerTest, Errors) {
  struct Case {
    const char* entry;
    const char* text;
  } cases[] = {
      {"rcode://REFUSED", "DNS NameServer[0] format error: unsupported RCode type: REFUSED"},
      {"et://", "DNS NameServer[0] format error: missing EasyTier proxy name"},
      {"tailscale://", "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {"ftp://1.1.1.1", "DNS NameServer[0] unsupport scheme: ftp"},
      {"udp://[::1", "DNS NameServer[0] format error: "},
      {"udp://a:b:c", "DNS NameServer[0] format error: "},
  };
  for (const auto& c : cases) {
    // A valid server goes first so that the bad one sits at index 1, which proves that the index
    // is counted and not fixed.
    auto r = parseNameServer({"1.1.1.1", c.entry}, false, false);
    ASSERT_FALSE(r) << c.entry;
    std::string want = c.text;
    // The table is written with index 0, so the expected text is adjusted to the real position.
    want.replace(want.find("[0]"), 3, "[1]");
    EXPECT_TRUE(r.error().Message().starts_with(want)) << c.entry << " -> " << r.error().Message();
  }
}

TEST(NameServerTest, FragmentsDuplicatesAndFlags) {
  NameServer ns = One("tls://1.1.1.1#proxyA&ecs=1.2.3.0/24");
  EXPECT_EQ(ns.ProxyName, "proxyA");
  EXPECT_EQ(ns.Params, (std::map<std::string, std::string>{{"ecs", "1.2.3.0/24"}}));
  // With respect_rules set, RULES is used only when the entry names no proxy.
  EXPECT_EQ(One("1.1.1.1", true).ProxyName, "RULES");
  EXPECT_EQ(One("1.1.1.1#DIRECT", true).ProxyName, "DIRECT");

  // Five entries give three servers: the first two are both the system resolver, and the two TLS
  // entries differ only in the case of the scheme.
  auto r = parseNameServer({"dhcp://system", "system", "TLS://1.1.1.1", "tls://1.1.1.1", "8.8.8.8"}, false, true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Net, "system");
  EXPECT_EQ((*r)[1].Net, "tls");
  EXPECT_EQ((*r)[2].Addr, "8.8.8.8:53");
  EXPECT_TRUE((*r)[2].PreferH3);
}

// Covers prefixes in either case, keys with commas, and single as well as list values.
TEST(NameServerTest, Policies) {
  using structure::Value;
  std::vector<std::pair<std::string, Value>> entries{
      {"geosite:cn,private", Value("223.5.5.5")},
      {"GEOSITE:gfw", Value::MakeList({"tls://1.1.1.1", "8.8.8.8"})},
      {"+.corp.example,*.lan.example", Value("10.0.0.1")},
      {"rule-set:ads", Value("rcode://refused")},
  };
  auto r = parseNameServerPolicy(entries, "dns.nameserver-policy", false, false);
  ASSERT_TRUE(r) << r.error().Message();
  // Four keys make six policies, because two of them hold two patterns each.
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[0].GeoSite, "cn");
  EXPECT_EQ((*r)[1].GeoSite, "private");
  // Patterns from one key must carry equal server lists.
  EXPECT_EQ((*r)[0].NameServers, (*r)[1].NameServers);
  EXPECT_EQ((*r)[2].GeoSite, "gfw");
  EXPECT_EQ((*r)[2].NameServers.size(), 2u);
  EXPECT_EQ((*r)[3].Domain, "+.corp.example");
  EXPECT_EQ((*r)[4].Domain, "*.lan.example");
  EXPECT_EQ((*r)[3].NameServers, (*r)[4].NameServers);
  EXPECT_EQ((*r)[5].RuleSet, "ads");

  // The first entry is valid, so the double dot in the second is reported at pattern index 1.
  std::vector<std::pair<std::string, Value>> bad{{"ok.example", Value("1.1.1.1")}, {"bad..example", Value("1.1.1.1")}};
  auto e = parseNameServerPolicy(bad, "dns.nameserver-policy", false, false);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Message().starts_with("dns.nameserver-policy[1]: ")) << e.error().Message();

  // A bad server is reported by parseNameServer in its own words, without the policy label.
  std::vector<std::pair<std::string, Value>> badns{{"a.example", Value("ftp://x")}};
  auto e2 = parseNameServerPolicy(badns, "dns.nameserver-policy", false, false);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Message(), "DNS NameServer[0] unsupport scheme: ftp");
}

}  // namespace
}  // namespace bk::config
