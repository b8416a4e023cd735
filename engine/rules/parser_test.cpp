/*
 * Tests the way from a rule's text line to its match decision. Line and MustLine send the text
 * through ParseRulePayload and then ParseRule; tables check the split fields, the built rule's
 * type, payload and adapter, the exact error text, or what Match answers. HostMeta and IpMeta
 * build the Metadata to match on, RunMatches walks a table of such cases, and MakeSubRules builds
 * the named lists that SUB-RULE lines refer to. Cases run with an empty RuleMatchHelper unless a
 * test is about its callbacks.
 */
#include "engine/rules/parser.h"

#include "engine/rules/common/base.h"
#include "engine/rules/common/regexp.h"
#include "engine/rules/logic/logic.h"

#include <gtest/gtest.h>

namespace bk::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;

// The split is asked for a target, as for a top-level rule line. A parse failure goes back to the
// caller unchanged, so the error tables can read its message.
Result<RulePtr> Line(std::string_view line, const SubRulesPtr& sub = nullptr) {
  auto p = ParseRulePayload(line, true);
  return ParseRule(p.tp, p.payload, p.target, p.params, sub);
}

// A failed parse is recorded as a non-fatal failure and gives nullptr. Table loops test the
// pointer and go on to the next case; calls that dereference the result at once rely on the line
// being valid.
RulePtr MustLine(std::string_view line, const SubRulesPtr& sub = nullptr) {
  auto r = Line(line, sub);
  EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

// Leaves the addresses at their defaults, so address rules see a connection known by name alone.
Metadata HostMeta(std::string host) {
  Metadata m;
  m.Host = std::move(host);
  return m;
}

// An empty string leaves that address unset, which is how a source-only case is written:
// IpMeta("", "::5"). Other text must be a valid address, because the parse result is dereferenced
// without a check.
Metadata IpMeta(std::string_view dst, std::string_view src = "") {
  Metadata m;
  if (!dst.empty()) m.DstIP = *net::IpAddr::Parse(dst);
  if (!src.empty()) m.SrcIP = *net::IpAddr::Parse(src);
  return m;
}

// Pins the splitter alone, before a rule is built. The kind is upper-cased, and spaces around
// fields are dropped, but a leading tab stays part of the kind.
TEST(ParseRulePayload, Splitting) {
  struct Case {
    const char* line;
    bool needs_target;
    const char* tp;
    const char* payload;
    const char* target;
    std::vector<std::string> params;
  };
  // Regex kinds keep commas inside the payload, so "^a{1,3}\.com$" stays whole and the text after
  // the last comma is the target. A wildcard is cut at each comma instead: "a{1,3}.com,PROXY"
  // gives payload "a{1", target "3}.com" and PROXY as a parameter. With needs_target false, what
  // follows the payload goes to params, as "x" does for DST-PORT, while a regex takes all of
  // "a,b". Two fields with a target needed, as in "AND,P", leave the payload empty.
  const Case cases[] = {
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"domain-suffix, example.com ,PROXY", true, "DOMAIN-SUFFIX", "example.com", "PROXY", {}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", true, "IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve"}},
      {"IP-CIDR,10.0.0.0/8,DIRECT", true, "IP-CIDR", "10.0.0.0/8", "DIRECT", {}},
      {"AND, ((DOMAIN, example.com), (NETWORK, TCP)), PROXY", true, "AND", "((DOMAIN,example.com),(NETWORK,TCP))",
       "PROXY", {}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,PROXY", true, "DOMAIN-REGEX", "^a{1,3}\\.com$", "PROXY", {}},
      {"DOMAIN-WILDCARD,a{1,3}.com,PROXY", true, "DOMAIN-WILDCARD", "a{1", "3}.com", {"PROXY"}},
      {"DST-PORT,443", false, "DST-PORT", "443", "", {}},
      {"DST-PORT,443,x", false, "DST-PORT", "443", "", {"x"}},
      {"DOMAIN-REGEX,a,b", false, "DOMAIN-REGEX", "a,b", "", {}},
      {"AND,P", true, "AND", "", "P", {}},
      {"\tDOMAIN ,a,b", true, "\tDOMAIN", "a", "b", {}},
  };
  for (const auto& c : cases) {
    auto p = ParseRulePayload(c.line, c.needs_target);
    EXPECT_EQ(p.tp, c.tp) << c.line;
    EXPECT_EQ(p.payload, c.payload) << c.line;
    EXPECT_EQ(p.target, c.target) << c.line;
    EXPECT_EQ(p.params, c.params) << c.line;
  }
}

// Payload() is not always the text that was written, so the table fixes what each kind reports.
// Domains and networks come back in lower case and IN-TYPE in upper case, while regex, process and
// user payloads keep their case.
TEST(ParseRule, KindsTypesPayloads) {
  struct Case {
    const char* line;
    RuleType type;
    const char* payload;
    const char* adapter;
  };
  const Case cases[] = {
      {"DOMAIN,Example.COM,PROXY", RuleType::Domain, "example.com", "PROXY"},
      {"domain-suffix,Example.com,P", RuleType::DomainSuffix, "example.com", "P"},
      {"DOMAIN-KEYWORD,GooG,P", RuleType::DomainKeyword, "goog", "P"},
      {"DOMAIN-WILDCARD,*.Ex.com,P", RuleType::DomainWildcard, "*.ex.com", "P"},
      {"DOMAIN-REGEX,^A{1,3}\\.com$,P", RuleType::DomainRegex, "^A{1,3}\\.com$", "P"},
      {"IP-CIDR,10.1.2.3/8,P", RuleType::IPCIDR, "10.1.2.3/8", "P"},
      {"IP-CIDR,10.0.0.0/8,P,src", RuleType::SrcIPCIDR, "10.0.0.0/8", "P"},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", RuleType::IPCIDR, "10.0.0.0/8", "P"},
      {"IP-CIDR6,2001:db8::/32,P", RuleType::IPCIDR, "2001:db8::/32", "P"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", RuleType::SrcIPCIDR, "10.0.0.0/8", "P"},
      {"IP-SUFFIX,0.0.0.5/8,P", RuleType::IPSuffix, "0.0.0.5/8", "P"},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", RuleType::SrcIPSuffix, "0.0.0.5/8", "P"},
      {"SRC-PORT,1000-2000,P", RuleType::SrcPort, "1000-2000", "P"},
      {"DST-PORT,80/443,P", RuleType::DstPort, "80/443", "P"},
      {"IN-PORT,7890,P", RuleType::InPort, "7890", "P"},
      {"IN-USER,alice/Bob,P", RuleType::InUser, "alice/Bob", "P"},
      {"IN-NAME,mixed-in,P", RuleType::InName, "mixed-in", "P"},
      {"IN-TYPE,socks,P", RuleType::InType, "SOCKS", "P"},
      {"DSCP,46,P", RuleType::DSCP, "46", "P"},
      {"PROCESS-NAME,Firefox,P", RuleType::ProcessName, "Firefox", "P"},
      {"PROCESS-PATH,/usr/bin/curl,P", RuleType::ProcessPath, "/usr/bin/curl", "P"},
      {"PROCESS-NAME-REGEX,^fire,fox$,P", RuleType::ProcessNameRegex, "^fire,fox$", "P"},
      {"PROCESS-PATH-REGEX,^/usr/bin/,P", RuleType::ProcessPathRegex, "^/usr/bin/", "P"},
      {"PROCESS-NAME-WILDCARD,fire*,P", RuleType::ProcessNameWildcard, "fire*", "P"},
      {"PROCESS-PATH-WILDCARD,/usr/*,P", RuleType::ProcessPathWildcard, "/usr/*", "P"},
      {"NETWORK,udp,P", RuleType::Network, "udp", "P"},
      {"NETWORK,TCP,P", RuleType::Network, "tcp", "P"},
      {"UID,1000-1999,P", RuleType::Uid, "1000-1999", "P"},
      {"RULE-SET,ads,REJECT", RuleType::RuleSet, "ads", "REJECT"},
      {"REMATCH-NAME,a/b,P", RuleType::RematchName, "a/b", "P"},
      {"MATCH,DIRECT", RuleType::Match, "", "DIRECT"},
      {"GEOIP,LAN,DIRECT", RuleType::GeoIP, "lan", "DIRECT"},
      {"SRC-GEOIP,lan,DIRECT", RuleType::SrcGeoIP, "lan", "DIRECT"},
      {"NOT,((DST-PORT,22)),P", RuleType::NOT, "(!(DstPort,22))", "P"},
      {"AND,((DOMAIN,Example.com),(NETWORK,udp)),P", RuleType::AND, "((Domain,example.com) && (Network,udp))", "P"},
      {"OR,((DOMAIN,example.com),(OR,((DOMAIN,a.com),(DOMAIN-SUFFIX,b.org)))),P", RuleType::OR,
       "((Domain,example.com) || (OR,((Domain,a.com) || (DomainSuffix,b.org))))", "P"},
      {"SUB-RULE,(NETWORK,TCP),s1", RuleType::SubRules, "(NETWORK,TCP)", "s1"},
  };
  for (const auto& c : cases) {
    auto r = MustLine(c.line);
    // MustLine has already recorded the failure; going on would dereference null.
    if (!r) continue;
    EXPECT_EQ(r->RuleType(), c.type) << c.line;
    EXPECT_EQ(r->Payload(), c.payload) << c.line;
    EXPECT_EQ(r->Adapter(), c.adapter) << c.line;
  }
  // A logic rule reports the providers of its inner rules in their written order and keeps
  // duplicates, so a, b, a gives three names.
  EXPECT_EQ(MustLine("RULE-SET,ads,REJECT")->ProviderNames(), std::vector<std::string>{"ads"});
  EXPECT_EQ(MustLine("AND,((RULE-SET,a),(RULE-SET,b),(RULE-SET,a)),P")->ProviderNames(),
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(MustLine("DOMAIN,a.com,P")->ProviderNames().empty());
}

// Compares whole messages, so a change of wording in the parser shows up here.
TEST(ParseRule, Errors) {
  struct Case {
    const char* line;
    const char* error;
  };
  // The long DST-PORT list has 29 ranges, one more than the 28 allowed. The two AND lines on
  // parentheses fail in opposite ways: the first opens three and closes two, the second opens one
  // and closes two. "*" is refused for ports and UID, although DSCP accepts it in the Match tests.
  // Empty list items are errors even when only spaces stand between the slashes, as in "a/ ".
  const Case cases[] = {
      {"DOMAIN,,PROXY", "missing subsequent parameters: DOMAIN"},
      {"FOO,bar,P", "unsupported rule type: FOO"},
      {"IP-CIDR,10.0.0.1,P", "payloadRule error"},
      {"IP-CIDR,10.0.0.0/33,P", "payloadRule error"},
      {"IP-SUFFIX,nope/8,P", "payloadRule error"},
      {"DST-PORT,*,P", "payloadRule error"},
      {"DST-PORT,abc,P", "payloadRule error, invalid range: abc"},
      {"DST-PORT,1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29,P",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"UID,*,P", "payloadRule error"},
      {"IN-NAME,mixed-in//socks-in,P", "in name couldn't be empty"},
      {"IN-USER,a/ ,P", "in user couldn't be empty"},
      {"REMATCH-NAME,/x,P", "rematch name couldn't be empty"},
      {"IN-TYPE,socks5/,P", "in type couldn't be empty"},
      {"IN-TYPE,nope,P", "unknown type: NOPE"},
      {"NETWORK,all,P", "unsupported network type, only TCP/UDP"},
      {"DSCP,0-64,P", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,P", "parse DSCP rule fail: invalid range: x"},
      {"NOT,((NETWORK,UDP),(DOMAIN,example.com)),P", "not rule must contain one rule"},
      {"AND,((DOMAIN,example.com),(NETWORK,UDP),P", "format error is missing )"},
      {"AND,(DOMAIN,example.com)),P", "missing '('"},
      {"AND,DOMAIN,example.com,P", "payload format error"},
      {"AND,((MATCH,X)),P", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(DOMAIN,a),s)),P", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((,a)),P", "[,a] format is error"},
      {"AND,((FOO,a)),P", "unsupported rule type: FOO"},
      {"AND,((DOMAIN,)),P", "missing subsequent parameters: DOMAIN"},
      {"SUB-RULE,(DOMAIN,a),(DOMAIN,b),s1", "Sub-Rule rule must contain one rule"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    // Fatal, because the next line reads error(), which exists only when the parse failed.
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().Message(), c.error) << c.line;
  }
  // Only the prefix is compared, as the rest of the text comes from the regex engine.
  EXPECT_TRUE(Line("DOMAIN-REGEX,(unclosed,P").error().Message().starts_with("error parsing regexp: "));
  // Both the bare message and the one with a range detail must still be recognised as
  // ErrPayloadRule, so callers can test for the kind of error without comparing text.
  EXPECT_TRUE(Line("IP-CIDR,10.0.0.1,P").error().Is(common::ErrPayloadRule()));
  EXPECT_TRUE(Line("DST-PORT,abc,P").error().Is(common::ErrPayloadRule()));
}

// Inner logic rules need a depth limit, or a long enough line could exhaust the stack. The test
// brackets the limit without fixing it: 10 wrappings must parse and match, 40 must fail.
TEST(ParseRule, LogicNestingIsBounded) {
  std::string payload = "(DOMAIN,a.com)";
  // Each round adds one AND level; the first gives "((AND,(DOMAIN,a.com)))".
  for (int i = 0; i < 40; ++i) payload = "((AND," + payload + "))";
  auto r = Line("AND," + payload + ",P");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("nested deeper"), std::string::npos);
  std::string ok = "(DOMAIN,a.com)";
  for (int i = 0; i < 10; ++i) ok = "((AND," + ok + "))";
  auto m = HostMeta("a.com");
  EXPECT_TRUE(MustLine("AND," + ok + ",P")->Match(m, {}).first);
}

struct MatchCase {
  const char* line;
  Metadata meta;
  bool want;
};

// Runs each line against its metadata with no callbacks set, so nothing can resolve an address or
// look up a process. A match must also return the rule's own adapter, which is why SUB-RULE lines,
// whose target comes from the inner list, are tested elsewhere.
void RunMatches(const std::vector<MatchCase>& cases) {
  // Taken by copy, so that Match is handed a Metadata that is not const and the table stays
  // unchanged.
  for (auto c : cases) {
    auto r = MustLine(c.line);
    if (!r) continue;
    auto [ok, target] = r->Match(c.meta, {});
    EXPECT_EQ(ok, c.want) << c.line << " host=" << c.meta.Host << " dst=" << c.meta.DstIP.String()
                          << " src=" << c.meta.SrcIP.String();
    // The target is checked on a match only; without one its value is left open.
    if (ok) {
      EXPECT_EQ(target, r->Adapter()) << c.line;
    }
  }
}

// Covers which name is compared, where a suffix may begin and what happens when there is no name
// at all.
TEST(Match, DomainKinds) {
  Metadata sniffed = HostMeta("b.example.org");
  // Host and SniffHost differ on purpose. The suffix example.com must match and example.org must
  // not, which shows that the sniffed name is used in place of Host.
  sniffed.SniffHost = "a.example.com";
  // A suffix must start at a label, so badexample.com fails. With a leading dot the suffix needs
  // one more dot before it: a..example.com matches and a.example.com does not. With only an
  // address the name is empty, which fails the plain kinds but still satisfies the wildcard "*"
  // and the regex "^$". A wildcard star also spans dots. Regexes ignore case, match anywhere
  // unless anchored, and may use lookbehind.
  RunMatches({
      {"DOMAIN,example.com,P", HostMeta("example.com"), true},
      {"DOMAIN,example.com,P", HostMeta("a.example.com"), false},
      {"DOMAIN-SUFFIX,example.com,P", HostMeta("a.example.com"), true},
      {"DOMAIN-SUFFIX,example.com,P", HostMeta("example.com"), true},
      {"DOMAIN-SUFFIX,example.com,P", HostMeta("badexample.com"), false},
      {"DOMAIN-SUFFIX,.example.com,P", HostMeta("a.example.com"), false},
      {"DOMAIN-SUFFIX,.example.com,P", HostMeta("a..example.com"), true},
      {"DOMAIN-SUFFIX,example.com,P", sniffed, true},
      {"DOMAIN-SUFFIX,example.org,P", sniffed, false},
      {"DOMAIN-KEYWORD,ampl,P", HostMeta("example.com"), true},
      {"DOMAIN,example.com,P", IpMeta("1.2.3.4"), false},
      {"DOMAIN-SUFFIX,com,P", IpMeta("1.2.3.4"), false},
      {"DOMAIN-KEYWORD,a,P", IpMeta("1.2.3.4"), false},
      {"DOMAIN-WILDCARD,*,P", IpMeta("1.2.3.4"), true},
      {"DOMAIN-WILDCARD,*.example.com,P", HostMeta("a.b.example.com"), true},
      {"DOMAIN-WILDCARD,*.example.com,P", HostMeta("example.com"), false},
      {"DOMAIN-REGEX,^$,P", IpMeta("1.2.3.4"), true},
      {"DOMAIN-REGEX,^EXAMPLE\\.com$,P", HostMeta("example.com"), true},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,P", HostMeta("aaa.com"), true},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,P", HostMeta("aaaa.com"), false},
      {"DOMAIN-REGEX,ample,P", HostMeta("example.com"), true},
      {"DOMAIN-REGEX,(?<!foo)bar,P", HostMeta("xbar.com"), true},
      {"DOMAIN-REGEX,(?<!foo)bar,P", HostMeta("foobar.com"), false},
  });
}

// Covers address families, prefix and suffix comparison, and which port field each kind reads.
TEST(Match, AddressAndPortKinds) {
  Metadata v6 = IpMeta("2001:db8::1");
  Metadata mapped = IpMeta("::ffff:10.0.0.1");
  // The zone must not stop the address from matching fe80::/10.
  Metadata zoned = IpMeta("fe80::1%eth0");
  Metadata ports;
  // Three different ports, so a kind that read the wrong field would give a wrong answer.
  ports.DstPort = 8080;
  ports.SrcPort = 5000;
  ports.InPort = 7890;
  RunMatches({
      {"IP-CIDR,10.1.2.3/8,P", IpMeta("10.200.0.1"), true},
      {"IP-CIDR,10.0.0.0/8,P", IpMeta("11.0.0.1"), false},
      {"IP-CIDR,::/0,P", IpMeta("1.2.3.4"), false},
      {"IP-CIDR,0.0.0.0/0,P", v6, false},
      {"IP-CIDR,10.0.0.0/8,P", mapped, false},
      {"IP-CIDR6,2001:db8::/32,P", v6, true},
      {"IP-CIDR,fe80::/10,P", zoned, true},
      {"IP-CIDR,10.0.0.0/8,P", HostMeta("a.com"), false},
      {"IP-CIDR,10.0.0.0/8,P,src", IpMeta("1.1.1.1", "10.0.0.9"), true},
      {"SRC-IP-CIDR,10.0.0.0/8,P", IpMeta("10.0.0.9", "1.1.1.1"), false},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", IpMeta("", "192.168.1.5"), true},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", IpMeta("", "192.168.1.6"), false},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", IpMeta("", "::5"), false},
      {"IP-SUFFIX,0.0.1.0/9,P", IpMeta("10.0.3.0"), true},
      {"IP-SUFFIX,0.0.1.0/9,P", IpMeta("10.0.2.0"), false},
      {"IP-SUFFIX,0.0.0.0/0,P", IpMeta("9.9.9.9"), true},
      {"IP-SUFFIX,0.0.0.0/0,P", v6, false},
      {"DST-PORT,80/443/8000-8080,P", ports, true},
      {"DST-PORT,8080-8000,P", ports, true},
      {"DST-PORT,80/443,P", ports, false},
      {"SRC-PORT,5000,P", ports, true},
      {"IN-PORT,7890,P", ports, true},
      {"IN-PORT,8080,P", ports, false},
  });
}

// A DNS lookup is costly, so a rule may ask for one only when it needs the destination address and
// its parameters do not forbid it.
TEST(Match, ResolutionIsAskedOnlyWithoutParams) {
  struct Case {
    const char* line;
    bool resolves;
  };
  // Parameters are compared with case, so "No-Resolve" has no effect and the lookup still happens.
  // Source rules don't ask for one, with or without the parameter.
  const Case cases[] = {
      {"IP-CIDR,10.0.0.0/8,P", true},         {"IP-CIDR,10.0.0.0/8,P,no-resolve", false},
      {"IP-CIDR,10.0.0.0/8,P,src", false},    {"IP-CIDR,10.0.0.0/8,P,No-Resolve", true},
      {"SRC-IP-CIDR,10.0.0.0/8,P", false},    {"SRC-IP-CIDR,10.0.0.0/8,P,no-resolve", false},
      {"IP-SUFFIX,0.0.0.1/8,P", true},        {"GEOIP,lan,P", true},
      {"GEOIP,lan,P,no-resolve", false},      {"DOMAIN,a.com,P", false},
  };
  for (const auto& c : cases) {
    auto r = MustLine(c.line);
    // Has a name but no destination address, the state in which an address rule would want a
    // lookup.
    Metadata m = HostMeta("host.test");
    int calls = 0;
    RuleMatchHelper h;
    h.ResolveIP = [&] {
      ++calls;
      m.DstIP = *net::IpAddr::Parse("10.1.1.1");
    };
    auto [ok, _] = r->Match(m, h);
    EXPECT_EQ(calls > 0, c.resolves) << c.line;
    if (c.resolves) {
      // A match proves that the address was read after the callback and not before it.
      EXPECT_TRUE(ok) << c.line;
    }
  }
}

// Covers the kinds that look at how the connection came in, along with network, DSCP and rematch
// name.
TEST(Match, InboundKinds) {
  Metadata m;
  m.InName = "socks-in";
  m.InUser = "User1";
  m.Type = constant::Type::SOCKS4;
  m.NetWork = constant::NetWork::UDP;
  m.DSCP = 46;
  m.RematchName = "again";
  // Differs from m in the inbound type alone, so the two "socks5/tun" cases turn on that field.
  Metadata tun = m;
  tun.Type = constant::Type::TUN;
  // "socks" covers SOCKS4, while "socks5" does not. Items in a slash list are trimmed and one hit
  // is enough, so " a / socks-in " matches. User names are compared with case: user1 is not User1.
  // DSCP "*" takes any value.
  RunMatches({
      {"IN-NAME,mixed-in/socks-in,P", m, true},
      {"IN-NAME, a / socks-in ,P", m, true},
      {"IN-USER,user1,P", m, false},
      {"IN-USER,User1,P", m, true},
      {"IN-TYPE,socks,P", m, true},
      {"IN-TYPE,socks5/tun,P", m, false},
      {"IN-TYPE,socks5/tun,P", tun, true},
      {"NETWORK,udp,P", m, true},
      {"NETWORK,tcp,P", m, false},
      {"DSCP,46,P", m, true},
      {"DSCP,45,P", m, false},
      {"DSCP,*,P", m, true},
      {"REMATCH-NAME,x/again,P", m, true},
      {"MATCH,DIRECT", m, true},
  });
}

// Process names and paths are compared whole but without regard to case, so "Firefox" matches and
// "fire" does not. An unknown process has an empty name, which the wildcard "*" still matches. UID
// 0 is not matched even by a range that includes it, as the 0-1999 case shows.
TEST(Match, ProcessAndUid) {
  Metadata m;
  m.Process = "firefox";
  m.ProcessPath = "/usr/bin/firefox";
  m.Uid = 1500;
  Metadata none;
  Metadata root;
  root.Uid = 0;
  Metadata u2000;
  u2000.Uid = 2000;
  RunMatches({
      {"PROCESS-NAME,Firefox,P", m, true},
      {"PROCESS-NAME,fire,P", m, false},
      {"PROCESS-PATH,/USR/bin/firefox,P", m, true},
      {"PROCESS-NAME-WILDCARD,*,P", none, true},
      {"PROCESS-NAME-WILDCARD,FIRE*,P", m, true},
      {"PROCESS-PATH-WILDCARD,/usr/*/firefox,P", m, true},
      {"PROCESS-PATH-REGEX,^/usr/bin/,P", m, true},
      {"PROCESS-NAME-REGEX,^FOX,P", m, false},
      {"UID,1000-1999,P", m, true},
      {"UID,1000-1999,P", u2000, false},
      {"UID,0-1999,P", root, false},
  });
  // The lookup callback runs before the fields are read.
  auto r = MustLine("PROCESS-NAME,curl,P");
  Metadata later;
  RuleMatchHelper h;
  h.FindProcess = [&] { later.Process = "curl"; };
  EXPECT_TRUE(r->Match(later, h).first);
}

// "lan" means more than the private ranges: loopback, unspecified, multicast and link-local
// addresses count too, in IPv4 and IPv6.
TEST(Match, GeoIPLan) {
  auto r = MustLine("GEOIP,LAN,DIRECT");
  for (const char* ip : {"192.168.1.10", "fd00::1", "127.0.0.1", "0.0.0.0", "224.0.0.1", "169.254.1.1", "::1"}) {
    Metadata m = IpMeta(ip);
    EXPECT_TRUE(r->Match(m, {}).first) << ip;
  }
  Metadata pub = IpMeta("8.8.8.8");
  EXPECT_FALSE(r->Match(pub, {}).first);
  Metadata host_only = HostMeta("a.com");
  // With no address and no lookup allowed there is nothing to compare, so the rule does not match.
  EXPECT_FALSE(MustLine("GEOIP,lan,DIRECT,no-resolve")->Match(host_only, {}).first);
  // Public destination and private source, so a match shows that SRC-GEOIP reads the source.
  Metadata src = IpMeta("8.8.8.8", "10.0.0.1");
  EXPECT_TRUE(MustLine("SRC-GEOIP,lan,DIRECT")->Match(src, {}).first);
}

// Covers how inner results are combined and how the payload is cut into inner rules.
TEST(Match, LogicRules) {
  // NetWork is left at its default, which the NETWORK cases below treat as TCP.
  Metadata tcp_a = HostMeta("example.com");
  Metadata udp_org = HostMeta("x.example.org");
  udp_org.NetWork = constant::NetWork::UDP;
  Metadata ip_ssh = IpMeta("10.1.1.1");
  ip_ssh.DstPort = 22;
  // With no inner rules AND matches and OR does not. A payload with a single pair of parentheses,
  // such as (DOMAIN,example.com), yields no inner rules, so that AND matches the host "other" as
  // well. Text between two inner rules is skipped. Parentheses inside a regex must not end the
  // inner rule early, which the ^(a|b) cases check.
  RunMatches({
      {"OR,((DOMAIN,example.com),(DOMAIN-SUFFIX,example.org)),P", tcp_a, true},
      {"OR,((DOMAIN,example.com),(DOMAIN-SUFFIX,example.org)),P", udp_org, true},
      {"OR,((DOMAIN,example.com),(DOMAIN-SUFFIX,example.org)),P", HostMeta("example.net"), false},
      {"NOT,((NETWORK,UDP)),P", tcp_a, true},
      {"NOT,((NETWORK,UDP)),P", udp_org, false},
      {"AND,(),P", tcp_a, true},
      {"AND,(DOMAIN,example.com),P", HostMeta("other"), true},
      {"OR,(),P", tcp_a, false},
      {"AND,((DOMAIN,example.com),(NETWORK,TCP)),P", tcp_a, true},
      {"AND,((DOMAIN,example.com),(NETWORK,UDP)),P", tcp_a, false},
      {"AND,((DOMAIN,example.com) junk (NETWORK,UDP)),P", tcp_a, false},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NETWORK,TCP)),P", HostMeta("b.com"), true},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NETWORK,TCP)),P", HostMeta("c.com"), false},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve),(DST-PORT,22)),P", ip_ssh, true},
  });
  // The nested IP-CIDR keeps no-resolve.
  auto r = MustLine("AND,((IP-CIDR,10.0.0.0/8,no-resolve),(DST-PORT,22)),P");
  // Has no address, so the inner IP-CIDR would call ResolveIP if its no-resolve had been lost.
  Metadata host = HostMeta("h");
  bool resolved = false;
  RuleMatchHelper h;
  h.ResolveIP = [&] { resolved = true; };
  r->Match(host, h);
  EXPECT_FALSE(resolved);
  auto logic = std::dynamic_pointer_cast<logic::Logic>(MustLine("AND,((DOMAIN,a),(NETWORK,UDP)),P"));
  // The cast gives null for a rule that is not a Logic, so this must stop the test before the
  // pointer is used.
  ASSERT_NE(logic, nullptr);
  EXPECT_EQ(logic->Rules().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<logic::Logic>(MustLine("AND,(DOMAIN,example.com),P"))->Rules().empty());
}

// Builds the named lists in the order given. Each rule gets the map that is still being filled, so
// a SUB-RULE inside one list can refer to another list in the same map. The rules must not own
// that map, or map and rules would keep each other alive; the end of the SubRules test checks
// this.
SubRulesPtr MakeSubRules(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  auto map = std::make_shared<SubRules>();
  for (const auto& [name, lines] : lists) {
    auto& rules = (*map)[name];
    for (const auto& l : lines) rules.push_back(MustLine(l, map));
  }
  return map;
}

// A SUB-RULE first tests its condition and then walks the named list, whose matching rule supplies
// the target.
TEST(Match, SubRules) {
  // For example.com the first rule matches, but PASS-RULE means skip, so the walk goes on to MATCH
  // and returns DIRECT.
  auto subs = MakeSubRules({{"s1", {"DOMAIN,example.com,PASS-RULE", "MATCH,DIRECT"}}});
  auto r = MustLine("SUB-RULE,(NETWORK,TCP),s1", subs);
  Metadata m = HostMeta("example.com");
  auto [ok, target] = r->Match(m, {});
  EXPECT_TRUE(ok);
  EXPECT_EQ(target, "DIRECT");
  // Fails the NETWORK,TCP condition, so s1 is not used although its MATCH would take anything.
  Metadata udp = m;
  udp.NetWork = constant::NetWork::UDP;
  EXPECT_FALSE(r->Match(udp, {}).first);

  // A nested list that finds nothing ends the outer walk too.
  auto nested = MakeSubRules({{"s2", {"DOMAIN,example.net,PROXY"}},
                              {"s1", {"SUB-RULE,(DOMAIN,example.com),s2", "MATCH,DIRECT"}}});
  auto outer = MustLine("SUB-RULE,(NETWORK,TCP),s1", nested);
  // example.com enters s2, which holds only example.net, and that miss is final: the MATCH after
  // it in s1 is not reached.
  EXPECT_FALSE(outer->Match(m, {}).first);
  // Fails the condition for s2, so the walk stays in s1 and gets to MATCH.
  Metadata net = HostMeta("example.net");
  EXPECT_EQ(outer->Match(net, {}).second, "DIRECT");

  // The dispatcher's pass-rule test skips a match as PASS-RULE does.
  auto skip = MakeSubRules({{"s1", {"DOMAIN,example.com,GroupPass", "MATCH,DIRECT"}}});
  RuleMatchHelper h;
  h.CheckPassRule = [](const std::string& name) { return name == "GroupPass"; };
  EXPECT_EQ(MustLine("SUB-RULE,(NETWORK,TCP),s1", skip)->Match(m, h).second, "DIRECT");
  // Without the callback GroupPass is an ordinary target and ends the walk.
  EXPECT_EQ(MustLine("SUB-RULE,(NETWORK,TCP),s1", skip)->Match(m, {}).second, "GroupPass");
  // A missing list matches nothing.
  EXPECT_FALSE(MustLine("SUB-RULE,(NETWORK,TCP),nope", skip)->Match(m, {}).first);

  // Lists that hold SUB-RULE rules are freed with the configuration.
  std::weak_ptr<const SubRules> gone = nested;
  // Drops both owners held by the test. If an inner rule still owned the map, the weak pointer
  // would not expire.
  nested.reset();
  outer.reset();
  EXPECT_TRUE(gone.expired());
}

// Nested repeats backtrack exponentially: the 40 letters can be grouped in 2^39 ways before the
// final "b" rules out each one. Find must then give up and report no match, while the short "aaa"
// still succeeds under the same limits.
TEST(Regexp, LimitHitIsNoMatch) {
  common::Regexp::SetLimits(1000, 100);
  auto re = common::Regexp::Compile("^(a+)+$", false);
  ASSERT_TRUE(re.has_value());
  EXPECT_FALSE((*re)->Find(std::string(40, 'a') + "b"));
  EXPECT_TRUE((*re)->Find("aaa"));
  // Limits are set for the whole class, so later tests would otherwise run under the small ones.
  common::Regexp::SetLimits(1'000'000, 10'000);
}

}  // namespace
}  // namespace bk::rules
