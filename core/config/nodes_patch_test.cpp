/*
 * Checks how the user's nodes enter a profile. The PatchNodes cases build a RawConfig from YAML,
 * run patchNodes on it in place and compare proxy names, dialers and group lists with the expected
 * order. The node lists in the first two come from JSON through DecodePatchNodes, so decoding is
 * covered on the same path. The other cases call uniqueProxyName and matchesGroupFilter directly.
 */
#include "core/config/nodes_patch.h"

#include "core/config/patch_groups.h"
#include "core/config/patch_test_util.h"

namespace bk::core::config {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

// The pointer leads into raw.proxy_groups, so it holds until that vector changes. An unknown name
// gives nullptr, and the tests dereference the result at once, so they must ask for groups that
// their YAML declares.
const Value* Group(const ::bk::config::RawConfig& raw, const std::string& name) {
  for (const auto& g : raw.proxy_groups) {
    if (TextMember(g, "name") == name) return &g;
  }
  return nullptr;
}

Lines Names(const ::bk::config::RawConfig& raw) {
  Lines out;
  for (const auto& p : raw.proxies) out.push_back(TextMember(p, "name"));
  return out;
}

TEST(UniqueProxyName, SuffixesFromTwo) {
  std::set<std::string> taken{"HK", "HK 2"};
  // "HK" and "HK 2" are both taken, so the count goes on to 3, while a free name such as "JP"
  // comes back without a suffix.
  EXPECT_EQ(uniqueProxyName("HK", taken), "HK 3");
  EXPECT_EQ(uniqueProxyName("JP", taken), "JP");
  // The chosen names must land in the set, or a second node with the same wish would get the same
  // name.
  EXPECT_TRUE(taken.count("HK 3") && taken.count("JP"));
}

TEST(PatchNodes, NamesDialersAndLoops) {
  auto raw = Profile(R"(
proxies:
  - {name: HK, type: socks5, server: a, port: 1}
  - {name: loopy, type: socks5, server: a, port: 1, dialer-proxy: A}
proxy-groups:
  - {name: B, type: select, proxies: [loopy]}
  - {name: Sel, type: select, proxies: [auto, DIRECT, HK-01], x-region: HK}
  - {name: auto, type: url-test, proxies: [HK]}
)");
  auto nodes = DecodePatchNodes(R"([
    {"proxy": {"name": "DIRECT", "type": "socks5", "server": "n", "port": 1}},
    {"proxy": {"name": "HK", "type": "socks5", "server": "n", "port": 1, "dialer-proxy": "x"}, "dialer": "later"},
    {"proxy": {"name": "HK", "type": "socks5", "server": "n", "port": 1}},
    {"proxy": {"name": "later", "type": "socks5", "server": "n", "port": 1}, "dialer": "nothing"},
    {"proxy": {"name": "A", "type": "socks5", "server": "n", "port": 1}, "dialer": "B"},
    {"proxy": {"type": "socks5"}},
    {"proxy": {"name": "N1", "type": "socks5", "server": "n", "port": 1}, "groups": ["Sel", "auto", "missing"], "landing": true},
    {"proxy": {"name": "N2", "type": "socks5", "server": "n", "port": 1}, "groups": ["Sel", "auto"], "landing": true}
  ])");
  patchNodes(raw, nodes, {});
  // The profile's proxies come first, then the nodes in list order. "DIRECT" gets a suffix
  // although no proxy in the profile has that name, and the entry without a name adds nothing.
  EXPECT_EQ(Names(raw), (Lines{"HK", "loopy", "DIRECT 2", "HK 2", "HK 3", "later", "A", "N1", "N2"}));
  // The entry's own dialer replaces the "x" inside its proxy, and it may name a node that comes
  // later in the list.
  EXPECT_EQ(TextMember(raw.proxies[3], "dialer-proxy"), "later");
  EXPECT_EQ(Member(raw.proxies[4], "dialer-proxy"), nullptr);
  // "nothing" is neither a proxy nor a group here, so the node is kept without a dialer.
  EXPECT_EQ(Member(raw.proxies[5], "dialer-proxy"), nullptr);
  EXPECT_EQ(Member(raw.proxies[6], "dialer-proxy"), nullptr);  // B reaches loopy, which dials A
  // In this select group the new nodes go after auto and DIRECT but before HK-01, in list order.
  EXPECT_EQ(TextList(*Group(raw, "Sel"), "proxies"), (Lines{"auto", "DIRECT", "N1", "N2", "HK-01"}));
  // In a url-test group they go to the end instead. The unknown group "missing" is passed over.
  EXPECT_EQ(TextList(*Group(raw, "auto"), "proxies"), (Lines{"HK", "N1", "N2"}));
  for (const auto& g : raw.proxy_groups) EXPECT_EQ(Member(g, "x-region"), nullptr);
}

TEST(PatchNodes, BesideRegionsAndIncludeAll) {
  auto raw = Profile(R"(
proxies:
  - {name: hk1, type: socks5, server: a, port: 1}
proxy-groups:
  - {name: Main, type: select, proxies: [默认代理, hk1]}
  - {name: Blocked, type: select, proxies: [默认代理, REJECT]}
  - {name: 默认代理, type: select, proxies: [hk1]}
  - {name: HK, type: select, proxies: [hk1], x-region-nodes: [hk1]}
  - {name: HK-auto, type: url-test, proxies: [hk1]}
  - {name: HK-IPLC-01, type: select, proxies: [hk1]}
  - {name: HKG, type: select, proxies: [hk1]}
  - {name: All, type: select, include-all: true, exclude-filter: old}
  - {name: AllTarget, type: select, include-all: true, filter: "^Z"}
)");
  auto nodes = DecodePatchNodes(R"([
    {"proxy": {"name": "b.1", "type": "socks5"}, "beside": "默认代理"},
    {"proxy": {"name": "HK new", "type": "socks5"}, "groups": ["HK"]},
    {"proxy": {"name": "HK land", "type": "socks5"}, "groups": ["HK"], "landing": true},
    {"proxy": {"name": "Z HK-IPLC", "type": "socks5"}, "regions": true, "groups": ["AllTarget"]}
  ])");
  // The empty region name must not pull a node into every group; HKG below stays as it was.
  patchNodes(raw, nodes, {"HK", "HK-IPLC", ""});
  EXPECT_EQ(TextList(*Group(raw, "Main"), "proxies"), (Lines{"默认代理", "b.1", "hk1"}));
  // A group that offers REJECT does not get the node placed beside the named entry.
  EXPECT_EQ(TextList(*Group(raw, "Blocked"), "proxies"), (Lines{"默认代理", "REJECT"}));
  EXPECT_EQ(TextList(*Group(raw, "HK"), "proxies"), (Lines{"HK new", "HK land", "Z HK-IPLC", "hk1"}));
  // A node put into HK also reaches HK-auto, except for the landing node "HK land".
  EXPECT_EQ(TextList(*Group(raw, "HK-auto"), "proxies"), (Lines{"hk1", "HK new", "Z HK-IPLC"}));
  EXPECT_EQ(TextList(*Group(raw, "HK-IPLC-01"), "proxies"), (Lines{"Z HK-IPLC", "hk1"}));
  // HKG merely begins with the letters of region HK, so it is not one of its groups.
  EXPECT_EQ(TextList(*Group(raw, "HKG"), "proxies"), (Lines{"hk1"}));
  // An include-all group would pick up the new nodes by itself, so their exact names are excluded
  // after the old filter. The dot in b.1 is quoted, or it would match any character.
  EXPECT_EQ(TextMember(*Group(raw, "All"), "exclude-filter"), "old|^b\\.1$|^HK new$|^HK land$|^Z HK-IPLC$");
  EXPECT_EQ(TextList(*Group(raw, "AllTarget"), "proxies"), (Lines{"Z HK-IPLC"}));
  EXPECT_EQ(Member(*Group(raw, "HK"), "x-region-nodes"), nullptr);
}

TEST(PatchNodes, EmptyListStillDropsMarkers) {
  auto raw = Profile("proxy-groups:\n  - {name: G, type: select, proxies: [a], x-region: HK, x-region-nodes: [a]}\n");
  // Even with no nodes to add, the x-region markers must be gone afterwards.
  patchNodes(raw, {}, {"HK"});
  EXPECT_EQ(Member(raw.proxy_groups[0], "x-region"), nullptr);
  EXPECT_EQ(Member(raw.proxy_groups[0], "x-region-nodes"), nullptr);
}

TEST(MatchesGroupFilter, PartsAndBrokenParts) {
  EXPECT_TRUE(matchesGroupFilter(Yaml("{name: g}"), "x"));
  // The backtick splits the filter. The part "(" does not compile and matches nothing, yet "^HK"
  // still decides the result.
  EXPECT_TRUE(matchesGroupFilter(Yaml("{filter: '(`^HK'}"), "HK 1"));
  EXPECT_FALSE(matchesGroupFilter(Yaml("{filter: '^JP`^US'}"), "HK 1"));
}

}  // namespace
}  // namespace bk::core::config
