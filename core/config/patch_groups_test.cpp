/*
 * Pins down group classification and group edits with small YAML profiles. One test builds an
 * index over a profile and asks both questions of each group; the others run a patching function
 * and read the resulting maps back. The profiles are chosen for edge cases such as cycles, empty
 * groups, unknown names and values that have to survive unchanged.
 */
#include "core/config/patch_groups.h"

#include "core/config/patch_test_util.h"

namespace bk::core::config {
namespace {

using namespace testing;

// idx holds pointers into raw.proxy_groups, so it is filled in the constructor body once raw
// exists. A copied Fixture would still point at the groups of the first one, so use it in place.
struct Fixture {
  ::bk::config::RawConfig raw;
  proxyChoiceIndex idx;
  explicit Fixture(const std::string& yaml) : raw(Profile(yaml)) { idx = newProxyChoiceIndex(raw, raw.proxy_groups); }
  const Value* G(const char* n) const { return idx.group(n); }
};

// A and B form a cycle with no exit, so both answers are false. Self lists itself, yet dir still
// makes it direct. Unknown shows that an undefined name is taken as a real proxy, and Use that
// both answers can be true at once.
TEST(ProxyChoiceIndex, CarriesAndCarriesDirect) {
  Fixture f(R"(
proxies:
  - {name: vm, type: vmess, server: a.example, port: 1}
  - {name: dir, type: Direct}
proxy-groups:
  - {name: OnlyDirect, type: select, proxies: [DIRECT]}
  - {name: Vm, type: select, proxies: [vm]}
  - {name: Unknown, type: select, proxies: [nobody]}
  - {name: A, type: select, proxies: [B]}
  - {name: B, type: select, proxies: [A]}
  - {name: Self, type: select, proxies: [Self, dir]}
  - {name: Use, type: select, use: [p1], proxies: [DIRECT]}
  - {name: Empty, type: select}
  - {name: EmptyReject, type: select, empty-fallback: REJECT}
  - {name: EmptyDrop, type: select, empty-fallback: REJECT-DROP}
  - {name: Nested, type: select, proxies: [OnlyDirect, REJECT]}
)");
  struct Case {
    const char* group;
    bool carries, direct;
  } cases[] = {
      {"OnlyDirect", false, true}, {"Vm", true, false},     {"Unknown", true, false},
      {"A", false, false},         {"B", false, false},     {"Self", false, true},
      {"Use", true, true},         {"Empty", false, true},  {"EmptyReject", false, false},
      {"EmptyDrop", false, false}, {"Nested", false, true},
  };
  for (const auto& c : cases) {
    // G returns null for a name that is not indexed; stopping here keeps a typo in the table from
    // passing as a group that carries nothing.
    ASSERT_NE(f.G(c.group), nullptr) << c.group;
    EXPECT_EQ(f.idx.carries(f.G(c.group)), c.carries) << c.group;
    EXPECT_EQ(f.idx.carriesDirect(f.G(c.group)), c.direct) << c.group;
  }
  EXPECT_FALSE(f.idx.carries(nullptr));
  EXPECT_EQ(f.idx.proxyTypes.at("dir"), "direct");
}

// Expire Group matches the filter itself but stays a member of Sel, because group names are
// exempt. Its own single node is filtered out, which leaves REJECT.
TEST(PatchProxyGroups, ExcludeFilterTimeoutAndExcludeTypes) {
  auto raw = Profile(R"(
proxies:
  - {name: Expire 2030, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: x}
  - {name: HK 01, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: x}
proxy-providers:
  p1: {type: file, path: ./p1.yaml}
  p2: {type: file, path: ./p2.yaml, exclude-filter: Old}
proxy-groups:
  - {name: Sel, type: select, proxies: [DIRECT, Expire 2030, HK 01, Expire Group]}
  - {name: Expire Group, type: select, proxies: [Expire 2030]}
  - {name: Prov, type: fallback, use: [p1], exclude-filter: Info, exclude-type: Vmess|direct, timeout: 1000}
  - {name: Auto, type: url-test, proxies: [DIRECT, HK 01], tolerance: "150 "}
  - {name: Lb, type: load-balance, proxies: [COMPATIBLE, HK 01], tolerance: 99.9}
)");
  auto patch = Patch(R"({"node-exclude-filter": "Expire", "health-check-timeout": 3000})");
  patchProxyGroups(raw, patch);
  auto& g = raw.proxy_groups;
  auto members = [&](int i) { return TextList(g[i], "proxies"); };
  EXPECT_EQ(members(0), (std::vector<std::string>{"DIRECT", "HK 01", "Expire Group"}));
  EXPECT_EQ(members(1), (std::vector<std::string>{"REJECT"}));
  // The filter already present comes first and the new one is joined to it.
  EXPECT_EQ(Str(g[2].Find("exclude-filter")), "Info|Expire");
  EXPECT_EQ(Str(raw.proxy_providers["p1"].Find("exclude-filter")), "Expire");
  EXPECT_EQ(Str(raw.proxy_providers["p2"].Find("exclude-filter")), "Old|Expire");
  // Prov brings its own timeout, so the configured 3000 goes only to groups without one.
  EXPECT_EQ(g[2].Find("timeout")->AsInt(), 1000);
  EXPECT_EQ(g[0].Find("timeout")->AsInt(), 3000);
  EXPECT_EQ(Str(g[2].Find("empty-fallback")), "REJECT");
  // The lower-case direct already covers Direct, so just the other two types are appended.
  EXPECT_EQ(Str(g[2].Find("exclude-type")), "Vmess|direct|Compatible|Pass");
  EXPECT_EQ(Str(g[3].Find("exclude-type")), "Direct");
  // The profile gives "150 " as text with a trailing space, and it ends up as an integer.
  EXPECT_EQ(g[3].Find("tolerance")->AsInt(), 150);
  EXPECT_EQ(Str(g[4].Find("exclude-type")), "Compatible");
  EXPECT_EQ(g[4].Find("tolerance")->AsInt(), 99);
  EXPECT_EQ(g[0].Find("exclude-type"), nullptr);  // select groups choose by hand
}

// "(" does not compile as a regex, so no member is removed, and a timeout of 5000 is not written
// into the group.
TEST(PatchProxyGroups, DefaultsAndBrokenFilterLeaveMembers) {
  auto raw = Profile(R"(
proxy-groups:
  - {name: Sel, type: select, proxies: [a, b]}
)");
  patchProxyGroups(raw, Patch(R"({"node-exclude-filter": "(", "health-check-timeout": 5000})"));
  EXPECT_EQ(TextList(raw.proxy_groups[0], "proxies"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(raw.proxy_groups[0].Find("timeout"), nullptr);
}

// Starting from B, group A loses its only member and is disabled as well. C then drops A but keeps
// y. D loses B too, yet its use entry saves it from removal.
TEST(DisableGroups, CascadesToEmptiedGroups) {
  auto raw = Profile(R"(
proxy-groups:
  - {name: A, type: select, proxies: [B]}
  - {name: B, type: select, proxies: [x]}
  - {name: C, type: select, proxies: [A, y]}
  - {name: D, type: select, use: [p], proxies: [B]}
)");
  std::set<std::string> disabled{"B"};
  auto out = disableGroups(raw.proxy_groups, disabled);
  EXPECT_EQ(disabled, (std::set<std::string>{"A", "B"}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(TextMember(out[0], "name"), "C");
  EXPECT_EQ(TextList(out[0], "proxies"), (std::vector<std::string>{"y"}));
  EXPECT_EQ(TextMember(out[1], "name"), "D");  // providers keep it alive
  EXPECT_TRUE(TextList(out[1], "proxies").empty());
}

// 60 is lifted to 180 and 250 already exceeds 200. The quoted '3000' is text, so it stays although
// it is below 5000.
TEST(FloorHealthCheckParams, RaisesNumbersOnly) {
  Value g = Yaml("{interval: 60, tolerance: 250, timeout: '3000'}");
  floorHealthCheckParams(g, 180, 200, 5000);
  EXPECT_EQ(g.Find("interval")->AsInt(), 180);
  EXPECT_EQ(g.Find("tolerance")->AsInt(), 250);
  EXPECT_EQ(Str(g.Find("timeout")), "3000");
}

}  // namespace
}  // namespace bk::core::config
