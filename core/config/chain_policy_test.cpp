/*
 * Checks how a chain policy written as JSON rewrites a parsed profile, and which message comes
 * back when it is refused. Policy decodes the text, Chain applies it to a RawConfig in place, and
 * Group and Proxy then look up the changed entries by name. Each case starts from its own freshly
 * parsed profile, because applying a policy alters the one it is given. The last test calls the
 * naming, region, hardening and validation helpers directly.
 */
#include "core/config/chain_policy.h"

#include "core/config/patch_test_util.h"

namespace bk::core::config {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

// A decode failure is recorded with EXPECT rather than ASSERT, because gtest's ASSERT macros can
// only be used in functions returning void. The caller then goes on with nullopt, the same value
// that an absent policy gives.
std::optional<PatchChainPolicy> Policy(const std::string& json) {
  auto p = DecodeChainPolicy(json);
  EXPECT_TRUE(p.has_value());
  // Two layers are unwrapped here: p says whether decoding worked, and *p is itself an optional
  // that is empty when the text holds no policy.
  return p ? *p : std::nullopt;
}

// Folds the status into a string so that success is "" and a table row can hold either outcome.
// The edits stay in raw, where the caller inspects them.
std::string Chain(::bk::config::RawConfig& raw, const std::string& json) {
  auto st = patchChainPolicy(raw, Policy(json));
  return st ? "" : st.error().Message();
}

// Returns the first group with that name, or nullptr, which one test uses to prove that a group
// was not created. The pointer goes into raw.proxy_groups, so it must not be kept across a change
// to that list.
const Value* Group(const ::bk::config::RawConfig& raw, const std::string& name) {
  for (const auto& g : raw.proxy_groups) {
    if (TextMember(g, "name") == name) return &g;
  }
  return nullptr;
}

const Value* Proxy(const ::bk::config::RawConfig& raw, const std::string& name) {
  for (const auto& p : raw.proxies) {
    if (TextMember(p, "name") == name) return &p;
  }
  return nullptr;
}

// Shared fixture in which single groups break single rules for an entry: Bypass lists DIRECT,
// Loop1 and Loop2 contain each other, WithDir reaches a proxy of type Direct under an ordinary
// name, and Dyn pulls in members that cannot be known beforehand. Entry is the acceptable one,
// since hk and REJECT give no direct way out. Adding a direct member to it would turn the success
// cases into refusals.
const char* kProfile = R"(
proxies:
  - {name: hk, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: x}
  - {name: us, type: ss, server: b, port: 1, cipher: aes-128-gcm, password: x}
  - {name: dir, type: Direct}
proxy-groups:
  - {name: A, type: select, proxies: [hk, us]}
  - {name: 默认代理, type: select, proxies: [hk]}
  - {name: B, type: select, proxies: [us]}
  - {name: Entry, type: select, proxies: [hk, REJECT]}
  - {name: Bypass, type: select, proxies: [hk, DIRECT]}
  - {name: Loop1, type: select, proxies: [Loop2]}
  - {name: Loop2, type: select, proxies: [Loop1]}
  - {name: WithDir, type: select, proxies: [dir]}
  - {name: Dyn, type: select, include-all: true}
)";

// The first row shows that a disabled policy is not checked at all: DIRECT would be an
// unacceptable entry, yet the result is "". The other rows carry entry-kind or external fields and
// are built to pass the earlier checks, so each reaches the message it names.
TEST(ChainPolicy, ErrorTexts) {
  struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"enabled": false, "entry": "DIRECT"})", ""},
      {R"({"enabled": true, "entry": " ", "landing": "us", "entry-kind": "group"})",
       "choose both an entry and an exit before enabling the chain"},
      {R"({"enabled": true, "entry": "A", "landing": "A", "entry-kind": "group", "landing-kind": "group"})",
       "chain entry and exit must be different nodes"},
      {R"({"enabled": true, "entry": "PASS", "landing": "us", "entry-kind": "group"})", "\"PASS\" is not a chain node"},
      {R"({"enabled": true, "entry": "Bypass", "landing": "us", "entry-kind": "group"})",
       "entry group \"Bypass\" can bypass the selected chain entry via DIRECT"},
      {R"({"enabled": true, "entry": "Loop1", "landing": "us", "entry-kind": "group"})",
       "entry group \"Loop1\" contains a cycle"},
      {R"({"enabled": true, "entry": "WithDir", "landing": "us", "entry-kind": "group"})",
       "entry group \"WithDir\" contains direct-capable adapter \"dir\""},
      {R"({"enabled": true, "entry": "Dyn", "landing": "us", "entry-kind": "group"})",
       "entry group \"Dyn\" dynamically includes proxies and cannot guarantee chain safety"},
      {R"({"enabled": true, "entry": "Nope", "landing": "us", "entry-kind": "group"})",
       "entry \"Nope\" is not a directly verifiable node or group in the active profile"},
      {R"({"enabled": true, "entry": "Entry", "landing": "A", "entry-kind": "group", "landing-kind": "group"})",
       "strategy-group exits must be supplied as an isolated runtime overlay"},
      {R"({"enabled": true, "entry": "Entry", "landing": "zz", "entry-kind": "group"})",
       "exit \"zz\" not found in this profile"},
      {R"({"enabled": true, "entry": "Entry", "landing": "us", "entry-kind": "group", "landing-kind": "odd"})",
       "unsupported exit type \"odd\""},
      {R"({"enabled": true, "entry": "dir", "landing": "x", "external-profile-id": "p", "external-target": "x",
           "external-target-kind": "proxy", "external-proxies": [{"name": "x", "type": "socks5"}]})",
       "entry \"dir\" is a direct-capable adapter"},
      {R"({"enabled": true, "entry": "hk", "landing": "x", "external-profile-id": "p", "external-target": "x"})",
       "external exit selection is incomplete"},
      {R"({"enabled": true, "entry": "hk", "landing": "x", "external-profile-id": "p", "external-target": "x",
           "external-target-kind": "proxy", "external-proxies": [{"name": "A"}]})",
       "external proxy name \"A\" is empty or conflicts with the active profile"},
      {R"({"enabled": true, "entry": "hk", "landing": "x", "external-profile-id": "p", "external-target": "G",
           "external-target-kind": "group", "external-groups": [{"name": "G"}], "external-providers": {"G": {"type": "file"}}})",
       "external provider name \"G\" is empty or conflicts with the active profile"},
      {R"({"enabled": true, "entry": "hk", "landing": "x", "external-profile-id": "p", "external-target": "y",
           "external-target-kind": "proxy", "external-proxies": [{"name": "x"}]})",
       "external exit \"y\" was not imported"},
      {R"({"enabled": true, "entry": "hk", "landing": "x", "external-profile-id": "p", "external-target": "G",
           "external-target-kind": "group", "external-groups": [{"name": "G", "proxies": ["DIRECT"]}]})",
       "external exit group \"G\" has no usable proxy members"},
      {R"({"enabled": true, "entry": "hk", "landing": "x", "external-profile-id": "p", "external-target": "H",
           "external-target-kind": "group", "external-proxies": [{"name": "x"}]})",
       "external exit group \"H\" was not imported"},
  };
  for (const auto& c : cases) {
    // Parsed again for each row, so that edits made by one policy cannot influence the next.
    auto raw = Profile(kProfile);
    EXPECT_EQ(Chain(raw, c.json), c.error) << c.json;
  }
}

// These policies give neither kinds nor external fields, just two names. Names are matched
// exactly: "hk " with its trailing space is not found, and the message keeps the space.
TEST(ChainPolicy, LegacyErrorsAndProxyPair) {
  struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"enabled": true, "entry": "hk", "landing": "hk"})", "chain entry and exit must be different nodes"},
      {R"({"enabled": true, "entry": "REJECT", "landing": "hk"})", "\"REJECT\" is not a chain node"},
      {R"({"enabled": true, "entry": "hk", "landing": "A"})", "\"A\" is a group, not a chain node"},
      {R"({"enabled": true, "entry": "hk ", "landing": "us"})", "entry \"hk \" or exit \"us\" not found in this profile"},
      {R"({"enabled": true, "entry": "", "landing": "us"})", "choose both an entry and an exit before enabling the chain"},
  };
  for (const auto& c : cases) {
    auto raw = Profile(kProfile);
    EXPECT_EQ(Chain(raw, c.json), c.error) << c.json;
  }
  auto raw = Profile(kProfile);
  // Comparing the whole group list proves that a plain proxy pair works through dialer-proxy
  // alone: us dials through hk, and no selector gains or loses a member.
  const auto groupsBefore = raw.proxy_groups;
  EXPECT_EQ(Chain(raw, R"({"enabled": true, "entry": "hk", "landing": "us"})"), "");
  EXPECT_EQ(TextMember(*Proxy(raw, "us"), "dialer-proxy"), "hk");
  EXPECT_EQ(raw.proxy_groups, groupsBefore);
}

// The landing is not among the profile's proxies, but a provider exists that may supply it. It
// therefore cannot be edited directly: the dialer is set by an override on the provider, and a new
// filtered group makes the node selectable.
TEST(ChainPolicy, LegacyLandingInProvider) {
  auto raw = Profile(R"(
proxies:
  - {name: hk, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: x}
proxy-providers:
  sub: {type: file, path: ./sub.yaml, override: {override-expr: [".udp = true"]}}
proxy-groups:
  - {name: Main, type: select, proxies: [hk]}
)");
  EXPECT_EQ(Chain(raw, R"({"enabled": true, "entry": "hk", "landing": "jp<1>"})"), "");
  const Value* ov = Member(raw.proxy_providers["sub"], "override");
  ASSERT_TRUE(ov);
  EXPECT_EQ(TextList(*ov, "override-expr"),
            (Lines{".udp = true", R"((select(.name == "jp\u003c1\u003e") | .dialer-proxy) = "hk")"}));
  const Value* sel = Group(raw, "链式落地");
  ASSERT_TRUE(sel);
  EXPECT_EQ(TextMember(*sel, "filter"), "\\Ajp<1>\\z");
  // This group is how the user reaches the chain, so it has to stay visible.
  EXPECT_FALSE(TrueMember(*sel, "hidden"));
  EXPECT_EQ(TextList(*Group(raw, "Main"), "proxies"), (Lines{"链式落地", "hk"}));
}

TEST(ChainPolicy, ExternalGroupLandingShapes) {
  // Two members: an auto-select group in front of them in the selector,
  // which goes first in the preferred selector and last in the others.
  auto raw = Profile(kProfile);
  EXPECT_EQ(Chain(raw, R"({"enabled": true, "entry": "Entry", "entry-kind": "group", "landing": "x",
    "external-targets": [{"external-profile-id": "p", "external-target": "LG", "external-target-kind": "group",
      "external-proxies": [{"name": "x1", "type": "socks5"}, {"name": "x2", "type": "socks5", "dialer-proxy": "old"}],
      "external-groups": [{"name": "LG", "type": "select", "proxies": ["x1", "x2"]}]},
      {"external-profile-id": "q", "external-target": "ignored", "external-target-kind": "proxy"}]})"),
            "");
  // The second target brings no proxies, yet the call succeeds, so its name is not reported as
  // missing. Every imported proxy must dial through Entry; x2 arrives with dialer-proxy "old",
  // which has to be replaced or it would go round the entry.
  EXPECT_EQ(TextMember(*Proxy(raw, "x1"), "dialer-proxy"), "Entry");
  EXPECT_EQ(TextMember(*Proxy(raw, "x2"), "dialer-proxy"), "Entry");
  const Value* autoG = Group(raw, "链式落地-自动选择");
  ASSERT_TRUE(autoG);
  EXPECT_EQ(TextList(*autoG, "proxies"), (Lines{"x1", "x2"}));
  EXPECT_EQ(TextMember(*autoG, "type"), "url-test");
  EXPECT_FALSE(TextMember(*autoG, "url").empty());
  const Value* sel = Group(raw, "链式落地");
  ASSERT_TRUE(sel);
  EXPECT_EQ(TextList(*sel, "proxies"), (Lines{"链式落地-自动选择", "x1", "x2"}));
  // The imported group stays in the profile but out of sight, as its members are already offered
  // through the landing selector.
  EXPECT_TRUE(TrueMember(*Group(raw, "LG"), "hidden"));
  EXPECT_EQ(TextList(*Group(raw, "默认代理"), "proxies"), (Lines{"链式落地", "hk"}));
  EXPECT_EQ(TextList(*Group(raw, "A"), "proxies"), (Lines{"hk", "us", "链式落地"}));
  // Adding the landing here would make a loop: x1 dials through Entry, and Entry could then pick
  // x1 again.
  EXPECT_EQ(TextList(*Group(raw, "Entry"), "proxies"), (Lines{"hk", "REJECT"}));  // the entry tree is skipped
  // With this an entry group that ends up empty refuses traffic instead of letting it out
  // directly.
  EXPECT_EQ(TextMember(*Group(raw, "Entry"), "empty-fallback"), "REJECT");

  // One member that is a group: no auto-select group, M and its members.
  auto one = Profile(kProfile);
  // Occupies the usual selector name beforehand, so the landing has to appear as "链式落地 2" and the
  // profile's own group is left under its name.
  one.proxy_groups.push_back(Yaml("{name: 链式落地, type: select, proxies: [hk]}"));
  EXPECT_EQ(Chain(one, R"({"enabled": true, "entry": "hk", "landing": "x", "external-profile-id": "p",
      "external-target": "LG", "external-target-kind": "group",
      "external-proxies": [{"name": "m1", "type": "socks5"}],
      "external-groups": [{"name": "LG", "type": "select", "proxies": ["M"]}, {"name": "M", "type": "url-test", "proxies": ["m1"]}]})"),
            "");
  EXPECT_EQ(Group(one, "链式落地-自动选择"), nullptr);
  const Value* sel2 = Group(one, "链式落地 2");
  ASSERT_TRUE(sel2);
  // LG has the single member M, which is itself a group, so the selector offers M first and then
  // what M contains, m1.
  EXPECT_EQ(TextList(*sel2, "proxies"), (Lines{"M", "m1"}));
}

// The entry is neither a proxy nor a group of the profile, so it can only come from the provider
// "own". A group using that provider, with a filter matching exactly this name, stands in for it,
// and the landing dials through that group.
TEST(ChainPolicy, ProviderEntryAndOverrides) {
  const char* profile = R"(
proxy-providers:
  own: {type: file, path: ./own.yaml}
proxy-groups:
  - {name: Main, type: select, use: [own]}
)";
  auto raw = Profile(profile);
  EXPECT_EQ(Chain(raw, R"({"enabled": true, "entry": "in`side", "landing": "x", "external-profile-id": "p",
      "external-target": "x", "external-target-kind": "proxy", "external-proxies": [{"name": "x", "type": "socks5"}],
      "external-providers": {"far": {"type": "file", "path": "./far.yaml",
         "override": {"override-expr": [".udp = true", " .dialer-proxy = \"old\""]}}}})"),
            "");
  const Value* hidden = Group(raw, "链式入口");
  ASSERT_TRUE(hidden);
  // The backquote is written as \x60 because a raw one separates patterns in a filter and would
  // split the name in two.
  EXPECT_EQ(TextMember(*hidden, "filter"), "\\Ain\\x60side\\z");
  EXPECT_EQ(TextList(*hidden, "use"), (Lines{"own"}));
  EXPECT_EQ(TextMember(*Proxy(raw, "x"), "dialer-proxy"), "链式入口");
  // The old dialer assignment is recognised despite its leading space and gives way to the new
  // one, while the unrelated .udp override survives.
  EXPECT_EQ(TextList(*Member(raw.proxy_providers["far"], "override"), "override-expr"),
            (Lines{".udp = true", ".dialer-proxy = \"链式入口\""}));

  auto complex = Profile(profile);
  // Here the dialer is set inside a select on one node name, not by a plain assignment. Such an
  // expression is refused rather than rewritten, since a leftover could send a node past the
  // entry.
  EXPECT_EQ(Chain(complex, R"({"enabled": true, "entry": "e", "landing": "x", "external-profile-id": "p",
      "external-target": "x", "external-target-kind": "proxy", "external-proxies": [{"name": "x"}],
      "external-providers": {"far": {"override": {"override-expr": ["(select(.name == \"a\") | .dialer-proxy) = \"b\""]}}}})"),
            "provider chain override expression is too complex to safely replace");

  // A url-test group chooses by itself, so a profile with no select group offers nowhere to pick
  // the landing, and the policy is refused.
  auto noSel = Profile(R"(
proxies:
  - {name: hk, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: Auto, type: url-test, proxies: [hk]}
)");
  EXPECT_EQ(Chain(noSel, R"({"enabled": true, "entry": "hk", "landing": "x", "external-profile-id": "p",
      "external-target": "x", "external-target-kind": "proxy", "external-proxies": [{"name": "x"}]})"),
            "the active profile has no manual selector to expose the chain");
}

TEST(ChainHelpers, NamesRegionsAndHardening) {
  std::map<std::string, std::string> taken{{"链式落地", "group"}, {"链式落地 2", "group"}};
  // The base and its " 2" form are taken, so numbering goes on to 3. The chosen name is also
  // recorded in the map, which keeps a later call from handing it out again.
  EXPECT_EQ(uniqueChainGroupNameWithBase(taken, "链式落地"), "链式落地 3");
  EXPECT_EQ(taken["链式落地 3"], "group");

  std::vector<Value> groups{Yaml("{name: HK, type: select, proxies: [HK-自动选择, a]}"),
                            Yaml("{name: HK-自动选择, type: url-test, proxies: [a]}"),
                            Yaml("{name: JP, type: select, proxies: [a]}"),
                            Yaml("{name: JP-自动选择, type: url-test, proxies: [a]}")};
  // HK counts as a region selector because it lists its own companion, HK-自动选择, as a member. JP
  // has a companion in the list too but does not include it, so the matching name alone is not
  // enough.
  EXPECT_TRUE(isRegionSelectGroup(groups[0], groups, groups.size()));
  EXPECT_FALSE(isRegionSelectGroup(groups[2], groups, groups.size()));

  auto raw = Profile(R"(
proxy-providers:
  p: {type: file, path: ./p.yaml}
proxy-groups:
  - {name: E, type: select, use: [p], exclude-type: vmess, proxies: [F]}
  - {name: F, type: select, use: [p], exclude-type: "direct|PASS", interval: 10}
)");
  // Hardening starts at E and follows its member F, so both groups change.
  ASSERT_TRUE(hardenChainEntryGroup(raw, "E"));
  // Types already excluded are kept and the missing ones appended. For F the comparison ignores
  // case: "direct|PASS" covers Direct and Pass, so only Compatible is added.
  EXPECT_EQ(TextMember(raw.proxy_groups[0], "exclude-type"), "vmess|Direct|Compatible|Pass");
  EXPECT_EQ(TextMember(raw.proxy_groups[1], "exclude-type"), "direct|PASS|Compatible");
  // The interval of 10 has been raised to 60.
  EXPECT_EQ(raw.proxy_groups[1].Find("interval")->AsInt(), 60);
  EXPECT_TRUE(validateChainEntryGroup(raw, "E"));
  // Only the nested group is broken, yet validation starts at E. The message has to name F, which
  // shows that the check descends through members and reports the group at fault.
  raw.proxy_groups[1].Set("use", Value(Value::List{Value("missing")}));
  auto st = validateChainEntryGroup(raw, "E");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "entry group \"F\" references unavailable provider");
}

}  // namespace
}  // namespace bk::core::config
