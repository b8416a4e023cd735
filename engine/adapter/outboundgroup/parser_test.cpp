/*
 * Checks ParseProxyGroup and the builders that expose it, from single entries up to a whole
 * configuration section. The GroupParser fixture supplies small proxy and provider tables that
 * Parse hands to the parser, which writes to the provider table, so within a test each group that
 * gets that far needs a fresh name. The later tests also fill the process-wide builder registry
 * and clear it again before they end.
 */
#include "engine/adapter/outboundgroup/builders.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/outboundgroup/test_fakes_test.h"
#include "engine/adapter/parser.h"
#include "engine/adapter/provider/provider.h"
#include "engine/config/raw_config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace bk::outboundgroup {
namespace {

using namespace testing;

// A Proxy around a group, as the engine's wrapper presents one.
class Wrapped : public FakeProxy {
 public:
  // The base class is initialised before g_, so g is still valid when its name and type are read;
  // the move comes last.
  explicit Wrapped(std::shared_ptr<GroupBase> g) : FakeProxy(g->Name(), g->Type()), g_(std::move(g)) {}
  // Exposes the group itself, which is how the parser tells a group from a plain proxy.
  constant::ProxyAdapterPtr Adapter() const override { return g_; }

 private:
  std::shared_ptr<GroupBase> g_;
};

structure::Value Y(const std::string& text) { return structure::FromYaml(YAML::Load(text)).value(); }

class GroupParser : public ::testing::Test {
 protected:
  // DIRECT and COMPATIBLE can be looked up by name but are left out of allProxies, so the
  // include-all cases pick up only the three ordinary proxies.
  void SetUp() override {
    for (const char* n : {"DIRECT", "COMPATIBLE", "hk-1", "hk-2", "us-1"}) {
      proxies[n] = std::make_shared<FakeProxy>(n, std::string(n) == "DIRECT"       ? AdapterType::Direct
                                                  : std::string(n) == "COMPATIBLE" ? AdapterType::Compatible
                                                                                   : AdapterType::Socks5);
    }
    allProxies = {"hk-1", "hk-2", "us-1"};
    sub = std::make_shared<FakeProvider>("sub", AsProxies(MakeProxies({"s1"})));
    sub->url = "http://sub-check/";
    providers["sub"] = sub;
  }
  Result<std::shared_ptr<GroupBase>> Parse(const std::string& yaml) {
    return ParseProxyGroup(Y(yaml), proxies, providers, allProxies, allProviders);
  }
  std::string Error(const std::string& yaml) {
    auto r = Parse(yaml);
    // The marker turns an unexpected success into a readable mismatch in the comparison.
    return r ? std::string("<ok>") : r.error().Message();
  }

  ProxyTable proxies;
  ProviderTable providers;
  std::vector<std::string> allProxies;
  std::vector<std::string> allProviders{"sub"};
  // Kept under its fake type as well, so tests can read which health checks were registered on it.
  FakeProviderPtr sub;
};

TEST_F(GroupParser, ErrorsInStepOrder) {
  // Sets up two cases at once: the wrapped group is refused as an empty fallback, and parsing it
  // leaves a compatible provider called "other", which is refused in `use`.
  proxies["other"] = std::make_shared<Wrapped>(Parse("{name: other, type: select, proxies: [hk-1]}").value());
  providers["taken"] = sub;
  struct Case {
    std::string yaml;
    std::string want;
  };
  // The cases follow the order of the parser's steps. Those named g fail before a provider is
  // stored and can share the name; r, g2 and g3 fail after that point, so a repeated name would
  // give "duplicate provider name" instead.
  const std::vector<Case> cases{
      {"{name: g, proxies: [hk-1]}", "format error"},
      {"{name: g, type: select, proxies: [hk-1], empty-fallback: nope}", "g: empty fallback proxy 'nope' not found"},
      {"{name: g, type: select, proxies: [hk-1], empty-fallback: other}", "g: empty fallback proxy 'other' not found"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [hk-1], expected-status: '2xx'}", "g: invalid range: 2xx"},
      {"{name: g, type: select, use: [missing]}", "g: 'missing' not found"},
      {"{name: g, type: select, use: [other]}", "g: proxy group other can't contains in `use`"},
      {"{name: g, type: select, proxies: [nope]}", "g: 'nope' not found"},
      {"{name: taken, type: select, proxies: [hk-1]}", "taken: duplicate provider name"},
      {"{name: r, type: relay, proxies: [hk-1]}",
       "unsupported type: The group [r] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g2, type: Select, proxies: [hk-1]}", "unsupported type: Select"},
      {"{name: g3, type: load-balance, proxies: [hk-1], strategy: nope}", "unsupported strategy: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.yaml), c.want) << c.yaml;
  // The table compares only texts; this checks that the error can also be recognised by its cause.
  // It uses g4 because r is already taken.
  EXPECT_TRUE(Parse("{name: g4, type: relay, proxies: [hk-1]}").error().Is(ErrUnsupportedType()));
}

TEST_F(GroupParser, CompatibleProviderIntervalAndTestUrl) {
  // The routing-mark key is there to show that it does not stop the group from being built.
  auto sel = Parse("{name: s, type: select, proxies: [hk-1, us-1], routing-mark: 3}").value();
  ASSERT_TRUE(providers.contains("s"));
  EXPECT_EQ(providers["s"]->VehicleType(), constant::provider::VehicleType::Compatible);
  EXPECT_EQ(Names(sel->Proxies()), (std::vector<std::string>{"hk-1", "us-1"}));
  // The health check is reached through the concrete provider class, hence the cast.
  auto* hc = dynamic_cast<provider::BaseProvider*>(providers["s"].get())->GetHealthCheck().get();
  // No interval was written and select is exempt from the default of 300, so it stays 0 and no
  // periodic test runs.
  EXPECT_FALSE(hc->Auto()) << "a select group's own proxies are tested on demand";
  EXPECT_EQ(hc->Url(), DefaultTestURL());

  Parse("{name: u, type: url-test, proxies: [hk-1]}").value();
  auto* uhc = dynamic_cast<provider::BaseProvider*>(providers["u"].get())->GetHealthCheck().get();
  EXPECT_TRUE(uhc->Auto()) << "300 s by default";

  // Without a url the group takes the one from sub, and the padded status text comes out trimmed.
  auto json = Parse("{name: f, type: fallback, use: [sub], expected-status: ' 200/204 '}").value()->MarshalJSON().value();
  EXPECT_NE(json.find(R"("testUrl":"http://sub-check/")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("expectedStatus":"200/204")"), std::string::npos) << json;
  EXPECT_TRUE(sub->registered.empty()) << "no url written: nothing registered";

  Parse("{name: f2, type: fallback, use: [sub], url: 'http://mine/', interval: 60, filter: 'a`b'}").value();
  // The fake records url, filter and interval, joined by bars. The filter arrives as written, with
  // its backtick, not split into patterns.
  EXPECT_EQ(sub->registered, (std::vector<std::string>{"http://mine/|a`b|60"}));
}

TEST_F(GroupParser, IncludeAll) {
  // With both name lists empty, include-all finds nothing, and the empty fallback becomes the only
  // member.
  allProviders.clear();
  providers.clear();
  auto saved = allProxies;
  allProxies.clear();
  EXPECT_EQ(Names(Parse("{name: a, type: select, include-all: true}").value()->Proxies()),
            (std::vector<std::string>{"COMPATIBLE"}));
  allProxies = saved;
  // The backtick separates two patterns, "hk" and "1". hk-1 matches both and is listed twice, hk-2
  // matches the first and us-1 the second, which gives the four names expected below.
  auto twice = Parse("{name: b, type: select, include-all-proxies: true, filter: 'hk`1'}").value();
  EXPECT_EQ(Names(providers["b"]->Proxies()), (std::vector<std::string>{"hk-1", "hk-1", "hk-2", "us-1"}));
  (void)twice;
}

TEST_F(GroupParser, KindOptionsAndBuilders) {
  auto lb = Parse("{name: lb, type: load-balance, proxies: [hk-1], strategy: round-robin}").value();
  EXPECT_EQ(lb->Type(), AdapterType::LoadBalance);
  // The tolerance is quoted on purpose: the weak decoder has to turn the text into a number.
  auto ut = Parse("{name: ut, type: url-test, proxies: [hk-1], tolerance: '50'}").value();
  EXPECT_EQ(ut->Type(), AdapterType::URLTest);
  // hk-2 is not the first member, so seeing it as current shows that the option was applied.
  auto sel = Parse("{name: sel, type: select, proxies: [hk-1, hk-2], default-selected: hk-2}").value();
  EXPECT_EQ(sel->Now(), "hk-2");

  config::ProxyBuilders b;
  // Stands in for the engine's wrapper: the builders produce bare groups, and this callback turns
  // each into a proxy.
  FillGroupBuilders(b, [](constant::ProxyAdapterPtr a) -> constant::ProxyPtr {
    return std::make_shared<Wrapped>(std::static_pointer_cast<GroupBase>(a));
  }, nullptr);
  auto def = b.compatible_provider("default", {proxies["hk-1"]}).value();
  auto global = b.selector("GLOBAL", {def}, proxies["COMPATIBLE"]).value();
  EXPECT_EQ(global->Name(), "GLOBAL");
  // With nothing selected, GLOBAL answers with its first member.
  EXPECT_EQ(dynamic_cast<ProxyGroup*>(global->Adapter().get())->Now(), "hk-1");
  // An empty proxy list is an error for a compatible provider.
  EXPECT_FALSE(b.compatible_provider("empty", {}));
  // Goes through the builder instead of calling the parser directly, and must still add the
  // group's provider to the caller's table.
  auto g = b.parse_group(Y("{name: viaSeam, type: select, proxies: [hk-1]}"), proxies, providers, allProxies,
                         allProviders);
  ASSERT_TRUE(g);
  EXPECT_TRUE(providers.contains("viaSeam"));

  // Emptied first, so that the builders found below can only come from RegisterGroupBuilders.
  config::SetProxyBuilders({});
  RegisterGroupBuilders();
  auto reg = config::GetProxyBuilders();
  EXPECT_TRUE(reg.parse_group && reg.parse_provider && reg.compatible_provider && reg.selector);
  auto real = reg.parse_provider("inl", Y("{type: inline, payload: [{name: p, type: socks5, server: 127.0.0.1, port: 1}]}"));
  ASSERT_TRUE(real) << real.error().Message();
  // Proxies from a provider carry its name.
  EXPECT_EQ((*real)->Proxies()[0]->ProxyInfo().ProviderName, "inl");
  // The registry outlives the test, so it is cleared for whatever runs next.
  config::SetProxyBuilders({});
}

}  // namespace
}  // namespace bk::outboundgroup

namespace bk::outboundgroup {
namespace {

// The whole proxies section through the engine's own builders.
TEST(GroupBuilders, ConfigurationSectionEndToEnd) {
  // Both registrations are needed: the section holds plain proxies, an inline provider and groups.
  adapter::RegisterProxyBuilders();
  RegisterGroupBuilders();
  // outer is written before auto, the group it names, so the section has to be built by dependency
  // and not by position.
  auto raw = config::UnmarshalRawConfig(R"(
proxies:
  - {name: hk-1, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: us-1, type: http, server: 127.0.0.1, port: 1082}
proxy-providers:
  inl:
    type: inline
    override: {additional-prefix: "[i] "}
    payload:
      - {name: jp-1, type: socks5, server: 127.0.0.1, port: 1083}
proxy-groups:
  - {name: outer, type: select, proxies: [auto, DIRECT]}
  - {name: auto, type: url-test, proxies: [hk-1, us-1], use: [inl], tolerance: 20}
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  auto section = config::parseProxies(*raw);
  ASSERT_TRUE(section) << section.error().Message();
  auto& ps = section->proxies;
  // GLOBAL is not in the text; the section adds it by itself.
  ASSERT_TRUE(ps.contains("outer") && ps.contains("auto") && ps.contains("GLOBAL"));
  auto* outer = dynamic_cast<ProxyGroup*>(ps["outer"]->Adapter().get());
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->Now(), "auto");
  auto* autoGroup = dynamic_cast<ProxyGroup*>(ps["auto"]->Adapter().get());
  // The listed proxies come first, then the provider's jp-1 with its prefix.
  EXPECT_EQ(Names(autoGroup->Proxies()), (std::vector<std::string>{"hk-1", "us-1", "[i] jp-1"}))
      << "the provider's overrides apply";
  EXPECT_TRUE(section->providers.contains("auto")) << "the group's own provider";
  // Also absent from the text, and added by the section like GLOBAL.
  EXPECT_TRUE(section->providers.contains("default"));
  config::SetProxyBuilders({});
  // Clears the remaining global hooks as well, so that later tests start without them.
  provider::SetOverrideBuilder(nullptr);
  provider::SetShareLinkConverter(nullptr);
}

}  // namespace
}  // namespace bk::outboundgroup
