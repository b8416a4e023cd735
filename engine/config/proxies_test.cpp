/*
 * Runs small documents through UnmarshalRawConfig and parseProxies with the proxy builders
 * replaced by fakes, then checks the resulting tables, the build order and the exact error texts.
 * The fixture installs its fakes with the global SetProxyBuilders before a test and clears them
 * after it. The group fake notes what it was given in fixture fields, which the tests read once
 * Parse has returned. The last test uses no fixture and empties the builders itself.
 */
#include "engine/config/proxies.h"

#include "engine/config/raw_config.h"
#include "engine/config/test_fakes.h"

#include <gtest/gtest.h>

namespace bk::config {
namespace {

using constant::AdapterType;
using testing_fakes::FakeProvider;
using testing_fakes::FakeProxy;

// Gives an empty string both for a missing key and for a value that is not a string, so the fakes
// treat the two alike.
std::string Text(const structure::Value& m, const char* key) {
  const auto* v = m.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// Built-ins by kind; proxies and groups from their mappings. A group
// refuses to be built before the groups it names, which checks the order.
class ProxiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyBuilders b;
    b.builtin = [](const std::string& name) -> Result<constant::ProxyPtr> {
      static const std::map<std::string, AdapterType> kinds{
          {"DIRECT", AdapterType::Direct},         {"REJECT", AdapterType::Reject},
          {"REJECT-DROP", AdapterType::RejectDrop}, {"COMPATIBLE", AdapterType::Compatible},
          {"PASS", AdapterType::Pass},             {"PASS-RULE", AdapterType::PassRule}};
      // at throws for a name outside the table, so a request for an unknown built-in shows up as
      // an exception and not as an error result.
      return std::make_shared<FakeProxy>(name, kinds.at(name));
    };
    b.parse_proxy = [](const structure::Value& m) -> Result<constant::ProxyPtr> {
      if (Text(m, "type").empty()) return Fail("missing type");
      return std::make_shared<FakeProxy>(Text(m, "name"), AdapterType::Socks5, Text(m, "dialer-proxy"));
    };
    b.parse_group = [this](const structure::Value& m, const ProxyTable& proxies, const ProviderTable&,
                           const std::vector<std::string>& all_proxies,
                           const std::vector<std::string>&) -> Result<constant::ProxyPtr> {
      // Overwritten on each call, so after a parse it holds the list handed to the last group
      // built.
      seen_all_proxies = all_proxies;
      auto g = std::make_shared<FakeProxy>(Text(m, "name"), AdapterType::Selector, Text(m, "dialer-proxy"));
      if (const auto* ps = m.Find("proxies"); ps != nullptr && ps->IsList()) {
        for (const auto& p : ps->AsList()) {
          // Only names already in the table are accepted. If outer were built before inner, it
          // would fail here with 'inner' not found, which is how a wrong order becomes visible.
          if (!proxies.contains(p.AsString())) return Failf("'{}' not found", p.AsString());
          g->members.push_back(p.AsString());
        }
      }
      // Reached only once the members were found, so a group that failed leaves no entry.
      built_groups.push_back(g->Name());
      return g;
    };
    b.parse_provider = [](const std::string& name, const structure::Value&)
        -> Result<constant::provider::ProxyProviderPtr> { return std::make_shared<FakeProvider>(name, std::vector<constant::ProxyPtr>{}); };
    b.compatible_provider = [](const std::string& name, const std::vector<constant::ProxyPtr>& ps)
        -> Result<constant::provider::ProxyProviderPtr> { return std::make_shared<FakeProvider>(name, ps); };
    b.selector = [](const std::string& name, const std::vector<constant::provider::ProxyProviderPtr>&,
                    const constant::ProxyPtr& fallback) -> Result<constant::ProxyPtr> {
      // Runs only when a selector is asked for; a wrong fallback fails the test that is parsing at
      // that moment.
      EXPECT_EQ(fallback->Name(), "COMPATIBLE");
      return std::make_shared<FakeProxy>(name, AdapterType::Selector);
    };
    SetProxyBuilders(std::move(b));
  }
  // The group fake holds a pointer to this fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { SetProxyBuilders({}); }

  // Reading the document and building the section report through the same Result, so an expected
  // text may come from either stage.
  Result<ProxiesSection> Parse(const char* doc) {
    auto raw = UnmarshalRawConfig(doc);
    if (!raw) return Fail(raw.error());
    return parseProxies(*raw);
  }

  std::vector<std::string> built_groups;
  std::vector<std::string> seen_all_proxies;
};

std::vector<std::string> Names(const constant::provider::ProxyProviderPtr& p) {
  std::vector<std::string> out;
  for (const auto& x : p->Proxies()) out.push_back(x->Name());
  return out;
}

TEST_F(ProxiesTest, EmptyDocumentHasBuiltinsGlobalAndDefault) {
  auto r = Parse("");
  ASSERT_TRUE(r) << r.error().Message();
  // Six built-ins and GLOBAL make seven.
  EXPECT_EQ(r->proxies.size(), 7u);
  for (const char* n : kBuiltinOutbounds) EXPECT_TRUE(r->proxies.contains(n)) << n;
  EXPECT_TRUE(r->proxies.contains("GLOBAL"));
  ASSERT_TRUE(r->providers.contains("default"));
  // Of the six built-ins, the default provider offers just these two.
  EXPECT_EQ(Names(r->providers["default"]), (std::vector<std::string>{"DIRECT", "REJECT"}));
}

// The text lists outer before inner although outer names inner, so building in document order
// would fail in the group fake.
TEST_F(ProxiesTest, GroupsAreBuiltAfterWhatTheyName) {
  auto r = Parse(R"(
proxies:
  - {name: b-proxy, type: socks5}
  - {name: a-proxy, type: socks5, dialer-proxy: outer}
proxy-groups:
  - {name: outer, type: select, proxies: [inner, DIRECT]}
  - {name: inner, type: select, proxies: [a-proxy, b-proxy]}
  - {name: GLOBAL, type: select, proxies: [outer]}
)");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(built_groups, (std::vector<std::string>{"inner", "outer", "GLOBAL"}));
  // Sorted by name, without built-ins or groups: the document has b-proxy first.
  EXPECT_EQ(seen_all_proxies, (std::vector<std::string>{"a-proxy", "b-proxy"}));
  // Here the document's order holds for proxies and groups alike, so outer stands before inner
  // even though it was built after it.
  EXPECT_EQ(Names(r->providers["default"]),
            (std::vector<std::string>{"DIRECT", "REJECT", "b-proxy", "a-proxy", "outer", "inner", "GLOBAL"}));
}

// Messages are compared whole, so a changed word, quote or index fails the test. Positions count
// from zero: the second proxy, which lacks a type, is reported as proxy 1. In the case with A, B
// and C, C only points into the loop, so the text names [A B] and leaves C out.
TEST_F(ProxiesTest, SectionErrors) {
  struct Case {
    const char* doc;
    const char* text;
  } cases[] = {
      {"proxies: [{name: DIRECT, type: socks5}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: x, type: socks5}, {name: x, type: http}]", "proxy x is the duplicate name"},
      {"proxies: [{name: x, type: socks5}, {name: y}]", "proxy 1: missing type"},
      {"proxy-groups: [{type: select}]", "proxy group 0: missing name"},
      {"proxies: [{name: x, type: socks5}]\nproxy-groups: [{name: x, type: select, proxies: [DIRECT]}]",
       "proxy group x: the duplicate name"},
      {"proxy-groups: [{name: g, proxies: [DIRECT]}, {name: g, proxies: [REJECT]}]",
       "ProxyGroup g: duplicate group name"},
      {"proxy-groups: [{name: A, proxies: [B]}, {name: B, proxies: [A]}, {name: C, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups: [{name: A, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      {"proxy-groups: [{name: A, proxies: [missing]}]", "proxy group[0]: 'missing' not found"},
      {"proxy-providers: {default: {type: file}}",
       "can not defined a provider called `default`"},
      {"proxies: [{name: X, type: socks5, dialer-proxy: Y}, {name: Y, type: socks5, dialer-proxy: X}]",
       "proxy [X] has circular dialer-proxy dependency"},
      {"proxies: [{name: X, type: socks5, dialer-proxy: nowhere}]", "proxy [X] dialer-proxy [nowhere] not found"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.doc);
    // Ends the test at the first document that parses, since there would be no error to read
    // below; a wrong message only marks a failure and lets the loop go on.
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Message(), c.text) << c.doc;
  }
}

// The group is well formed, so an entry in built_groups would mean that groups were built before
// the reserved name was refused.
TEST_F(ProxiesTest, ProviderNamedDefaultFailsBeforeAnyGroupIsBuilt) {
  auto r = Parse("proxy-providers: {default: {type: file}}\nproxy-groups: [{name: G, proxies: [DIRECT]}]");
  ASSERT_FALSE(r);
  EXPECT_TRUE(built_groups.empty());
}

// Y dials through X and X through the group G, which has no dialer-proxy, so the chain ends after
// two steps.
TEST_F(ProxiesTest, DialerProxyMayNameAGroupAndChainsWithoutLoopsPass) {
  auto r = Parse(R"(
proxies:
  - {name: X, type: socks5, dialer-proxy: G}
  - {name: Y, type: socks5, dialer-proxy: X}
proxy-groups:
  - {name: G, proxies: [DIRECT]}
)");
  ASSERT_TRUE(r) << r.error().Message();
}

// Works on the default record, with no document involved; the built-in outbounds are the first
// thing asked for, so their message is the one returned.
TEST(ProxiesSeamTest, MissingBuildersSayWhatIsUnsupported) {
  SetProxyBuilders({});
  auto raw = DefaultRawConfig();
  auto r = parseProxies(raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "built-in outbound is not supported in this build");
}

}  // namespace
}  // namespace bk::config
