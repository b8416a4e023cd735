/*
 * Pins the numbers and texts of the engine's enum kinds, and checks how their parsers treat letter
 * case and unknown input. ExpectTable carries most of the load: each kind passes its texts in
 * numeric order, so a reordered, inserted or renamed member fails at its index. The parsing tests
 * also check what an UnmarshalText target holds after unrecognised text. Chain formatting and the
 * engine's identity strings are covered at the end.
 */
#include "engine/constant/adapter_type.h"
#include "engine/constant/chain.h"
#include "engine/constant/dns_mode.h"
#include "engine/constant/inbound_type.h"
#include "engine/constant/network.h"
#include "engine/constant/rule_type.h"
#include "engine/constant/tun_stack.h"
#include "engine/constant/version.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace bk::constant {
namespace {

// Values are stored and compared as integers, so every member's number and
// text is pinned, plus the text of a value past the end.
template <class E>
void ExpectTable(const std::vector<std::string>& texts, std::string_view other) {
  // The position in the list is cast straight to the enum, so texts must be listed in numeric
  // order without gaps.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(String(static_cast<E>(i)), texts[i]) << i;
  }
  // Appending a member without extending the list makes this line fail, since the first number
  // past the list would then have a text of its own.
  EXPECT_EQ(String(static_cast<E>(texts.size())), other);
  // A negative value checks the lower bound, which a test against the table size alone would miss
  // in signed arithmetic.
  EXPECT_EQ(String(static_cast<E>(-1)), other);
}

// The list holds 37 texts, so 0 to 36 must print as listed, while 37 and -1 must print "Unknown".
TEST(KindsTest, AdapterTypeTable) {
  ExpectTable<AdapterType>(
      {"Direct",  "Reject",    "RejectDrop", "Compatible", "Pass",      "PassRule",     "Rematch", "Dns",
       "Relay",   "Selector",  "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks", "ShadowsocksR",
       "Snell",   "Socks5",    "Http",       "Vmess",      "Vless",     "Trojan",       "Hysteria", "Hysteria2",
       "WireGuard", "Tuic",    "Ssh",        "Mieru",      "AnyTLS",    "Sudoku",       "Masque", "TrustTunnel",
       "ShadowQuic", "OpenVPN", "Tailscale", "ZeroTier",   "EasyTier",  "GostRelay"},
      "Unknown");
  EXPECT_EQ(static_cast<int>(AdapterType::Pass), 4);
  // Formatting through fmt must give the same text as String.
  EXPECT_EQ(fmt::format("{}", AdapterType::URLTest), "URLTest");
}

// Display texts and parse names are separate lists in the same numeric order, so entry 3 is
// "Socks5" in one and "SOCKS5" in the other.
TEST(KindsTest, InboundTypeTableAndParse) {
  const std::vector<std::string> texts = {
      "HTTP",  "HTTPS", "Socks4",    "Socks5", "ShadowSocks", "Snell",  "Vmess",       "Vless",      "Redir", "TProxy",
      "Trojan", "Tunnel", "Tun",     "Tuic",   "Hysteria2",   "AnyTLS", "Mieru",       "Sudoku",     "TrustTunnel",
      "ShadowQuic", "Inner"};
  const std::vector<std::string> names = {
      "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5",    "SHADOWSOCKS", "SNELL",  "VMESS",       "VLESS",      "REDIR",
      "TPROXY", "TROJAN", "TUNNEL", "TUN",       "TUIC",        "HYSTERIA2", "ANYTLS",   "MIERU",      "SUDOKU",
      "TRUSTTUNNEL", "SHADOWQUIC", "INNER"};
  ExpectTable<Type>(texts, "Unknown");
  // The two lists must stay parallel, because the loop below uses the position in names as the
  // expected enum number.
  ASSERT_EQ(names.size(), texts.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto t = ParseType(names[i]);
    // ASSERT rather than EXPECT, because the result is dereferenced on the next line.
    ASSERT_TRUE(t.has_value()) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*t), i);
  }
  // Only the upper-case names parse; the text form and lower case do not.
  for (const char* bad : {"Socks5", "socks5", "", "UNKNOWN", "Unknown"}) {
    auto t = ParseType(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_EQ(t.error().Message(), std::string("unknown type: ") + bad);
  }
  EXPECT_EQ(nlohmann::json(Type::SOCKS5).dump(), "\"Socks5\"");
  // An unknown number still serialises as a string instead of failing.
  EXPECT_EQ(nlohmann::json(static_cast<Type>(99)).dump(), "\"Unknown\"");
}

// With 36 texts, 35 is the last valid number (NOT), and 36 must already give the fallback.
TEST(KindsTest, RuleTypeTable) {
  ExpectTable<RuleType>(
      {"Domain",      "DomainSuffix",     "DomainKeyword",    "DomainRegex",         "DomainWildcard",
       "GeoSite",     "GeoIP",            "SrcGeoIP",         "IPASN",               "SrcIPASN",
       "IPCIDR",      "SrcIPCIDR",        "IPSuffix",         "SrcIPSuffix",         "SrcPort",
       "DstPort",     "InPort",           "DSCP",             "InUser",              "InName",
       "InType",      "ProcessName",      "ProcessPath",      "ProcessNameRegex",    "ProcessPathRegex",
       "ProcessNameWildcard", "ProcessPathWildcard", "RematchName", "RuleSet",        "Network",
       "Uid",         "SubRules",         "Match",            "AND",                 "OR",
       "NOT"},
      "Unknown");
}

TEST(KindsTest, NetWorkTextAndJson) {
  ExpectTable<NetWork>({"tcp", "udp", "all"}, "invalid");
  // The fallback of this kind is "invalid", not the "unknown" used by several others, and it
  // reaches JSON too.
  EXPECT_EQ(nlohmann::json(static_cast<NetWork>(5)).dump(), "\"invalid\"");
  EXPECT_EQ(nlohmann::ordered_json(NetWork::UDP).dump(), "\"udp\"");
}

TEST(KindsTest, DNSModeParsing) {
  ExpectTable<DNSMode>({"normal", "fake-ip", "redir-host", "hosts"}, "unknown");
  struct Case {
    const char* text;
    int want;  // -1: "invalid mode"
  };
  // Mixed case is accepted, but the hyphen is required: "fakeip" fails. "hosts" fails although
  // ExpectTable has just shown that it prints.
  for (auto c : {Case{"normal", 0}, Case{"FAKE-IP", 1}, Case{"Redir-Host", 2}, Case{"hosts", -1},
                 Case{"", -1}, Case{"fakeip", -1}}) {
    // The start value is not zero, so a failed parse that reset the target to Normal would be
    // noticed.
    DNSMode m = DNSMode::RedirHost;
    auto st = UnmarshalText(c.text, m);
    if (c.want < 0) {
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().Message(), "invalid mode");
      EXPECT_EQ(m, DNSMode::RedirHost) << "target kept its value";
    } else {
      ASSERT_TRUE(st.has_value()) << c.text;
      EXPECT_EQ(static_cast<int>(m), c.want) << c.text;
    }
  }
  // Hosts still prints, though it never parses.
  EXPECT_EQ(MarshalText(DNSMode::Hosts), "hosts");
  EXPECT_EQ(nlohmann::json(DNSMode::FakeIP).dump(), "\"fake-ip\"");
}

TEST(KindsTest, DNSPreferNeverFails) {
  // Value 5, one past the end, prints "dual", exactly like value 0.
  ExpectTable<DNSPrefer>({"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"}, "dual");
  EXPECT_EQ(String(static_cast<DNSPrefer>(9)), "dual");
  EXPECT_EQ(ParseDNSPrefer("IPv6-Prefer"), DNSPrefer::IPv6Prefer);
  EXPECT_EQ(ParseDNSPrefer("IPV4"), DNSPrefer::IPv4Only);
  // Starts away from the default so that the overwrite is visible: unlike the other kinds here,
  // unrecognised text succeeds and replaces the target with DualStack.
  DNSPrefer p = DNSPrefer::IPv6Only;
  EXPECT_TRUE(UnmarshalText("anything", p).has_value());
  EXPECT_EQ(p, DNSPrefer::DualStack);
}

TEST(KindsTest, FilterModeParsing) {
  ExpectTable<FilterMode>({"blacklist", "whitelist", "rule"}, "unknown");
  EXPECT_EQ(ParseFilterMode("WhiteList").value(), FilterMode::WhiteList);
  // Rule is the last member, so the check below can tell an untouched target from one reset to
  // zero.
  FilterMode m = FilterMode::Rule;
  auto st = UnmarshalText("greylist", m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid mode");
  EXPECT_EQ(m, FilterMode::Rule);
}

TEST(KindsTest, TUNStackRoundTrip) {
  ExpectTable<TUNStack>({"gVisor", "System", "Mixed", "Mips"}, "unknown");
  for (int i = 0; i < 4; ++i) {
    auto s = static_cast<TUNStack>(i);
    // The parser has to accept the printed spelling of all four stacks, capitals included.
    auto back = ParseTUNStack(MarshalText(s));
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(ParseTUNStack("GVISOR").value(), TUNStack::GVisor);
  TUNStack s = TUNStack::Mixed;
  auto st = UnmarshalText("lwip", s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid tun stack");
  EXPECT_EQ(s, TUNStack::Mixed);
}

TEST(KindsTest, ChainTextAndLast) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ(Chain{"A"}.String(), "A");
  Chain c{"A", "G1", "G2"};
  // The text shows the last element followed by the first in brackets and leaves out the middle,
  // here "G1". Last, by contrast, returns the first element, "A".
  EXPECT_EQ(c.String(), "G2[A]");
  EXPECT_EQ(c.Last(), "A");
  EXPECT_EQ(fmt::format("{}", c), "G2[A]");
}

TEST(KindsTest, Identity) {
  // STREQ compares the characters, not the pointers. The name is also what SourceDetail prints for
  // inner connections.
  EXPECT_STREQ(EngineName, "kovrin");
  EXPECT_STREQ(EngineVersion, "1.19.34");
}

}  // namespace
}  // namespace bk::constant
