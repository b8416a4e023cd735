/*
 * Edits rule lines and proxies, and picks the targets that rules point at. Explicit rules are
 * sorted into categories by their text, and rules of the same category elsewhere can then be
 * removed or replaced. A second set of functions uses the proxy choice index to find the first
 * group that reaches a real proxy, and points direct rules or the final MATCH rule at it. Rules
 * for Chinese or private destinations are recognised so that retargeting leaves them alone. An
 * empty target name means that no suitable group exists, and the callers then change nothing.
 */
#include "core/config/patch_rules.h"

#include "engine/common/net/addr.h"

#include <algorithm>
#include <array>

namespace bk::core::config {
namespace {

namespace engcfg = ::bk::config;

// Yields at least one part, empty for empty input, and keeps empty fields: "a,,b" gives three.
// Parts are not trimmed, and commas inside parentheses split as well.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto c = s.find(',', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  // The cast avoids passing negative values to toupper, which is undefined.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

constexpr std::array<std::string_view, 8> kLanCIDR{"10.0.0.0/8",     "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                                                   "192.168.0.0/16", "::1/128",     "fc00::/7",       "fe80::/10"};
constexpr std::array<std::string_view, 35> kChinaDnsCIDR{
    "1.2.4.8/32",          "210.2.4.8/32",        "223.5.5.5/32",          "223.6.6.6/32",
    "1.12.12.12/32",       "52.80.52.52/32",      "52.80.60.30/32",        "52.80.66.66/32",
    "101.226.4.6/32",      "180.184.1.1/32",      "180.184.2.2/32",        "117.50.10.10/32",
    "117.50.22.22/32",     "117.50.60.30/32",     "119.29.29.29/32",       "120.53.53.53/32",
    "123.125.81.6/32",     "180.76.76.76/32",     "218.30.118.6/32",       "140.207.198.6/32",
    "114.114.114.110/32",  "114.114.114.114/32",  "114.114.114.119/32",    "114.114.115.110/32",
    "114.114.115.115/32",  "114.114.115.119/32",  "2402:4e00::/128",       "2402:4e00:1::/128",
    "2400:3200::1/128",    "2400:3200:baba::1/128", "2400:da00::6666/128", "2400:7fc0:849e:200::4/128",
    "2400:7fc0:849e:200::8/128", "2404:c2c0:85d8:901::4/128", "2404:c2c0:85d8:901::8/128"};
// Host names of mainland public DNS services, as rule values name them.
constexpr std::array<std::string_view, 5> kChinaDnsDomains{"dns.alidns.com", "doh.pub", "dot.pub", "doh.360.cn",
                                                           "dot.360.cn"};
constexpr std::string_view kStunHost = "stun.l.google.com";
// These must be upper case and free of spaces, since explicitRuleCategory brings a condition into
// that form before comparing. The same condition with its two halves swapped does not match.
constexpr std::array<std::string_view, 7> kWebrtcConds{
    "((NETWORK,TCP),(DST-PORT,3478))",      "((NETWORK,UDP),(DST-PORT,3478))",
    "((NETWORK,TCP),(DST-PORT,5349))",      "((NETWORK,UDP),(DST-PORT,5349))",
    "((NETWORK,UDP),(DST-PORT,3478-3480))", "((NETWORK,UDP),(DST-PORT,5349-5355))",
    "((NETWORK,UDP),(DST-PORT,19302-19305))"};
constexpr std::array<std::string_view, 3> kDiscoveryConds{
    "((NETWORK,UDP),(DST-PORT,1900))", "((NETWORK,UDP),(DST-PORT,5353))", "((NETWORK,UDP),(DST-PORT,5355))"};
// Registered domains of mainland public DNS services.
constexpr std::array<std::string_view, 4> kChinaDnsRegistered{"alidns.com", "doh.pub", "dnspod.cn", "360.cn"};

// Uncategorised lines are left out on purpose: with an empty string in the set, the callers would
// treat every uncategorised rule as selected.
std::set<std::string> Categories(const std::vector<std::string>& lines) {
  std::set<std::string> out;
  for (const auto& l : lines) {
    std::string c = explicitRuleCategory(l);
    if (!c.empty()) out.insert(std::move(c));
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suf) {
  // The length test comes first, otherwise the subtraction would wrap for a suffix longer than the
  // text.
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

}  // namespace

bool explicitChinaDnsCIDR(std::string_view prefix) { return In(kChinaDnsCIDR, prefix); }
bool explicitLanCIDR(std::string_view prefix) { return In(kLanCIDR, prefix); }

// Compares the type in upper case and the value in lower case, so "geoip, CN,DIRECT" yields
// china-ip. The target plays no part in the category, and an empty result means that the line
// belongs to none.
std::string explicitRuleCategory(std::string_view line) {
  auto parts = SplitComma(line);
  if (parts.size() < 2) return "";
  const std::string type = UpperAscii(TrimSpace(parts[0]));
  const std::string value = LowerAscii(TrimSpace(parts[1]));
  if (type == "GEOIP") {
    if (value == "private") return "lan-ip";
    if (value == "cn") return "china-ip";
    return "";
  }
  if (type == "GEOSITE") {
    if (value == "private") return "lan-domain";
    if (value == "geolocation-cn") return "china-domain";
    if (value == "category-ads-all") return "ads";
    return "";
  }
  if (type == "DOMAIN" || type == "DOMAIN-SUFFIX") {
    if (type == "DOMAIN-SUFFIX" && (value == "lan" || value == "local" || value == "home.arpa")) return "lan-domain";
    if (In(kChinaDnsDomains, value)) return "china-public-dns-domain";
    if (value == kStunHost) return "webrtc-domain";
    return "";
  }
  if (type == "DOMAIN-KEYWORD") return value == "stun" || value == "turn" ? "webrtc-domain" : "";
  if (type == "IP-CIDR" || type == "IP-CIDR6") {
    // An IP rule needs a third field, its target, before it is put into a category.
    if (parts.size() < 3) return "";
    if (explicitChinaDnsCIDR(value)) return "china-public-dns-ip";
    if (explicitLanCIDR(value)) return "lan-ip";
    return "";
  }
  if (type == "AND") {
    if (parts.size() < 3) return "";
    std::string compact;
    for (char c : line) {
      if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
    }
    compact = UpperAscii(compact);
    // The last ")," separates the condition from the target.
    // "AND,((NETWORK,UDP),(DST-PORT,5353)),REJECT" gives the condition
    // "((NETWORK,UDP),(DST-PORT,5353))" and so privacy-discovery. With no target the cut falls
    // inside the condition and nothing matches.
    auto pos = compact.rfind("),");
    if (pos == std::string::npos || pos < 4) return "";
    // Starts after the four characters of "AND,"; the test for pos below 4 keeps the length from
    // wrapping.
    std::string cond = compact.substr(4, pos + 1 - 4);
    if (In(kWebrtcConds, cond)) return "webrtc-common-ports";
    if (In(kDiscoveryConds, cond)) return "privacy-discovery";
  }
  return "";
}

// Letter case and outer spaces in the target do not matter, and variants such as REJECT-DROP count
// through the prefix.
bool explicitSafetyBlockRule(std::string_view line) {
  parsedRule r = parseRule(line);
  if (!r.hasTarget) return false;
  std::string t = UpperAscii(TrimSpace(r.target));
  return t == "REJECT" || t.starts_with("REJECT-");
}

// Drops rules that share a category with an explicit rule, but keeps those that reject, so an
// explicit rule does not lift an existing block.
std::vector<std::string> removeExplicitRuleCategories(const std::vector<std::string>& rules,
                                                      const std::vector<std::string>& explicitRules) {
  const auto selected = Categories(explicitRules);
  std::vector<std::string> out;
  for (const auto& r : rules) {
    if (selected.count(explicitRuleCategory(r)) && !explicitSafetyBlockRule(r)) continue;
    out.push_back(r);
  }
  return out;
}

// The result is the remaining blocks, then the explicit rules, then everything else, each part in
// its old order. Blocks therefore stay ahead of the explicit rules.
std::vector<std::string> replaceExplicitRuleCategories(const std::vector<std::string>& rules,
                                                       const std::vector<std::string>& explicitRules) {
  auto rest = removeExplicitRuleCategories(rules, explicitRules);
  std::vector<std::string> blocks, others;
  // std::move is only a cast here, so the test still reads an intact r before push_back takes its
  // text.
  for (auto& r : rest) (explicitSafetyBlockRule(r) ? blocks : others).push_back(std::move(r));
  std::vector<std::string> out = std::move(blocks);
  out.insert(out.end(), explicitRules.begin(), explicitRules.end());
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

// Unlike removeExplicitRuleCategories, this makes no exception for rules that reject: any line in
// a selected category goes.
std::vector<std::string> removeGeneratedExplicitRuleCategories(const std::vector<std::string>& prepend,
                                                               const std::vector<std::string>& explicitRules) {
  const auto selected = Categories(explicitRules);
  std::vector<std::string> out;
  for (const auto& r : prepend) {
    if (!selected.count(explicitRuleCategory(r))) out.push_back(r);
  }
  return out;
}

// Fills in the global client fingerprint where a TLS-based proxy has none, and turns a numeric
// reality short-id into text.
void patchProxies(engcfg::RawConfig& raw) {
  for (auto& p : raw.proxies) {
    if (!p.IsMap()) continue;
    const std::string type = LowerAscii(ScalarText(p.Find("type")));
    const bool tls = TrueMember(p, "tls");
    // trojan and anytls qualify by type alone, while vmess and vless need tls set to a real true.
    if (type == "trojan" || type == "anytls" || ((type == "vmess" || type == "vless") && tls)) {
      const Value* fp = p.Find("client-fingerprint");
      if (!fp || fp->IsNull()) p.Set("client-fingerprint", Value(raw.global_client_fingerprint));
    }
    const Value* reality = p.Find("reality-opts");
    if (reality && reality->IsMap()) {
      const Value* sid = reality->Find("short-id");
      if (sid && (sid->kind() == Value::Kind::kInt || sid->kind() == Value::Kind::kUint)) {
        // The entry is reached through a const pointer, so a copy is edited and put back. sid
        // refers to the old map, which is still intact while its text is taken.
        Value copy = *reality;
        copy.Set("short-id", Value(sid->Text()));
        p.Set("reality-opts", std::move(copy));
      }
    }
  }
}

// Goes by list order rather than by the sorted order of the index, so the first suitable group in
// the profile wins.
std::string firstProxyChoiceTarget(const proxyChoiceIndex& idx, const std::vector<Value>& groups,
                                   const std::set<std::string>& disabled) {
  for (const auto& g : groups) {
    const Value* n = Member(g, "name");
    if (!n || !n->IsString() || disabled.count(n->AsString())) continue;
    if (idx.carries(&g)) return n->AsString();
  }
  return "";
}

// True only for targets that lead to a direct exit and to no real proxy. A group offering both is
// not direct, and neither is a disabled or unknown name.
bool directRuleTarget(std::string_view target_in, const proxyChoiceIndex& idx, const std::set<std::string>& disabled) {
  const std::string t = TrimSpace(target_in);
  if (t.empty() || t == "PASS" || t == "REJECT" || t == "REJECT-DROP") return false;
  if (t == "DIRECT" || t == "COMPATIBLE") return true;
  if (disabled.count(t)) return false;
  if (const Value* g = idx.group(t)) {
    if (idx.carries(g)) return false;
    return idx.carriesDirect(g);
  }
  auto p = idx.proxyTypes.find(t);
  if (p != idx.proxyTypes.end()) return p->second == "direct";
  return false;
}

bool cidrIsPrivate(std::string_view text) {
  std::string s = TrimSpace(text);
  auto slash = s.find('/');
  std::string addr = slash == std::string::npos ? s : s.substr(0, slash);
  if (slash != std::string::npos) {
    auto bits = s.substr(slash + 1);
    if (bits.empty() || !std::all_of(bits.begin(), bits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
  }
  auto ip = net::IpAddr::Parse(addr);
  if (!ip) return false;
  const net::IpAddr a = ip->Unmap();
  auto b = a.As16();
  if (a.Is4()) {
    // In the 16-byte form an IPv4 address occupies the last four bytes.
    const unsigned a0 = b[12], a1 = b[13], a2 = b[14];
    if (a0 == 10 || a0 == 127 || (a0 == 172 && (a1 & 0xf0) == 16) || (a0 == 192 && a1 == 168)) return true;
    if (a0 == 169 && a1 == 254) return true;
    if (a0 == 224 && a1 == 0 && a2 == 0) return true;
    return a0 == 0 && a1 == 0 && a2 == 0 && b[15] == 0;
  }
  // Clearing the lowest bit lets both fc and fd through, which is fc00::/7. The next test covers
  // fe80::/10, where the second byte runs from 0x80 to 0xbf.
  if ((b[0] & 0xfe) == 0xfc) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  if (b[0] == 0xff && b[1] == 0x02) return true;
  // With the first fifteen bytes zero, just the unspecified address :: and the loopback ::1 pass.
  bool zero = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
  return zero && (b[15] == 0 || b[15] == 1);
}

// Works on the rule type and payload and ignores the target. Logical rules are searched as text,
// domains by suffix, rule sets by the words in their name, and addresses by list or range.
bool isChinaOrPrivateRule(const parsedRule& r) {
  const std::string type = UpperAscii(r.ruleType);
  const std::string p = LowerAscii(TrimSpace(r.payload));
  if (type == "AND" || type == "OR" || type == "NOT") {
    std::string c;
    for (char ch : r.payload) {
      if (!std::isspace(static_cast<unsigned char>(ch))) c.push_back(ch);
    }
    c = UpperAscii(c);
    // Spaces are gone and the text is upper case by now, so a nested "geoip, cn" is found too.
    // GEOLOCATION-CN needs its own entry because "GEOSITE,CN" does not occur in it.
    for (std::string_view k : {"GEOIP,CN", "GEOIP,PRIVATE", "GEOSITE,CN", "GEOSITE,GEOLOCATION-CN", "GEOSITE,PRIVATE"}) {
      if (c.find(k) != std::string::npos) return true;
    }
    return false;
  }
  if (type == "GEOIP") return p == "cn" || p == "private";
  if (type == "GEOSITE") return p == "cn" || p == "geolocation-cn" || p == "private" || EndsWith(p, "@cn");
  if (type == "DOMAIN" || type == "DOMAIN-SUFFIX") {
    if (p == "cn" || p == "local" || p == "lan" || p == "home.arpa") return true;
    for (std::string_view s : {".cn", ".lan", ".local", ".home.arpa"}) {
      if (EndsWith(p, s)) return true;
    }
    for (auto d : kChinaDnsRegistered) {
      // The added dot limits the match to real subdomains: dns.alidns.com passes, notalidns.com
      // does not.
      if (p == d || EndsWith(p, "." + std::string(d))) return true;
    }
    return false;
  }
  if (type == "RULE-SET") {
    if (p == "bilibili") return true;
    std::string piece;
    // Running one step past the end supplies a separator that closes the last word. "geosite-cn"
    // yields geosite and cn and matches, while "cnn" is a single word and does not.
    for (std::size_t i = 0; i <= p.size(); ++i) {
      char c = i < p.size() ? p[i] : '\0';
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        piece.push_back(c);
        continue;
      }
      if (piece == "cn" || piece == "private" || piece == "lan") return true;
      piece.clear();
    }
    return false;
  }
  if (type == "IP-CIDR" || type == "IP-CIDR6" || type == "IP-SUFFIX" || type == "SRC-IP-CIDR" ||
      type == "SRC-IP-SUFFIX") {
    // The DNS list has to be asked separately, since its public addresses are not private ranges.
    return explicitChinaDnsCIDR(p) || explicitLanCIDR(p) || cidrIsPrivate(p);
  }
  return false;
}

// Points rules with a purely direct target at the first group that reaches a proxy, and returns
// how many lines changed. Outside rule mode, or without such a group, nothing is touched.
std::size_t retargetDirectRules(std::vector<std::string>& rules, const engcfg::RawConfig& raw,
                                const std::set<std::string>& disabled) {
  if (raw.mode.value != engcfg::TunnelMode::Rule) return 0;
  auto idx = newProxyChoiceIndex(raw, raw.proxy_groups);
  const std::string T = firstProxyChoiceTarget(idx, raw.proxy_groups, disabled);
  if (T.empty()) return 0;
  std::size_t n = 0;
  for (auto& line : rules) {
    parsedRule r = parseRule(line);
    // MATCH lines are left out here; enforceChinaRoutingTail deals with them.
    if (!r.hasTarget || r.ruleType == "MATCH") continue;
    if (isChinaOrPrivateRule(r)) continue;
    if (!directRuleTarget(r.target, idx, disabled)) continue;
    r.target = T;
    line = r.String();
    ++n;
  }
  return n;
}

// Holds in rule mode as long as the explicit rules bring no MATCH of their own.
bool tailGuardArmed(const engcfg::RawConfig& raw, const std::vector<std::string>& explicitRules) {
  if (raw.mode.value != engcfg::TunnelMode::Rule) return false;
  return std::none_of(explicitRules.begin(), explicitRules.end(),
                      [](const std::string& l) { return parseRule(l).ruleType == "MATCH"; });
}

// Disabled names are refused before the lookup, because the index may still contain their groups.
// Names that are neither group nor proxy count as real proxies, as in carries.
bool matchTargetCarriesProxy(std::string_view target, const proxyChoiceIndex& idx,
                             const std::set<std::string>& disabled) {
  const std::string t = TrimSpace(target);
  if (t.empty() || isBuiltinTarget(t) || disabled.count(t)) return false;
  if (const Value* g = idx.group(t)) return idx.carries(g);
  auto p = idx.proxyTypes.find(t);
  if (p != idx.proxyTypes.end()) return !(p->second == "direct" || p->second == "pass" || p->second == "compatible");
  // Reached only when no group or proxy is named GLOBAL; it then counts if any indexed group
  // reaches a proxy.
  if (t == "GLOBAL") {
    return std::any_of(idx.groups.begin(), idx.groups.end(), [&](const auto& e) { return idx.carries(e.second); });
  }
  return true;
}

// Makes the first MATCH rule lead to a proxy, or appends one if there is none. With a first
// suitable group named Main, "MATCH,DIRECT" becomes "MATCH,Main". The mode is not checked here.
std::vector<std::string> enforceChinaRoutingTail(std::vector<std::string> rules, const engcfg::RawConfig& raw,
                                                 const std::set<std::string>& disabled) {
  auto idx = newProxyChoiceIndex(raw, raw.proxy_groups);
  const std::string T = firstProxyChoiceTarget(idx, raw.proxy_groups, disabled);
  if (T.empty()) return rules;
  for (auto& line : rules) {
    parsedRule r = parseRule(line);
    if (r.ruleType != "MATCH") continue;
    if (!matchTargetCarriesProxy(r.target, idx, disabled)) line = "MATCH," + T;
    // Returns at the first MATCH whether or not it was changed, so later lines stay as they are.
    return rules;
  }
  rules.push_back("MATCH," + T);
  return rules;
}

// Takes the first group whose name is text and not reserved. The MATCH rules are consulted only if
// there is no such group.
std::string selectGlobalTarget(const std::vector<Value>& groups, const std::vector<std::string>& rules) {
  auto reserved = [](const std::string& n) { return n == "GLOBAL" || n == "DIRECT" || n == "REJECT"; };
  for (const auto& g : groups) {
    const Value* n = Member(g, "name");
    if (n && n->IsString() && !reserved(n->AsString())) return n->AsString();
  }
  // By now any text names are reserved ones, so this set gathers names of other scalar kinds: a
  // group named 1 is entered as "1" and can equal a rule target.
  std::set<std::string> names;
  for (const auto& g : groups) {
    const Value* n = Member(g, "name");
    if (!n || n->IsNull()) continue;
    std::string t = ScalarText(n);
    if (!reserved(t)) names.insert(t);
  }
  for (const auto& line : rules) {
    parsedRule r = parseRule(line);
    if (r.ruleType != "MATCH" || r.target.empty() || r.target == "DIRECT" || r.target == "REJECT") continue;
    if (names.count(r.target)) return r.target;
  }
  return "";
}

}  // namespace bk::core::config
