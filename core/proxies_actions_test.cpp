/*
 * Checks the proxies actions against fake outbounds installed in the tunnel's tables. Some tests
 * call the table functions directly, while Act sends a request through handleAction and waits for
 * the answer sink to fulfil a promise. The core flag, the tables, the shape cache and the answer
 * sink are process-wide, so the fixture and Act put them back after use.
 */
#include "core/proxies_actions.h"

#include "core/delay.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/proxy_fakes_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace bk::core {
namespace {

using namespace testing;
using nlohmann::json;

// The empty second argument means no dialer proxy, which keeps these members plain leaves.
std::shared_ptr<ChainProxy> Plain(std::string name, constant::AdapterType t = constant::AdapterType::Shadowsocks) {
  return std::make_shared<ChainProxy>(std::move(name), "", t);
}

// Runs one action through the dispatcher and returns its answer body.
std::string Act(const std::string& method, std::optional<std::string> text = std::nullopt) {
  // Shared with the sink, whose copy of the pointer stays valid for as long as the sink is
  // installed.
  auto got = std::make_shared<std::promise<ActionResult>>();
  setAnswerSink([got](const ActionResult& r) {
    // Results without an id do not belong to the request, which carries id "1". A promise can be
    // set only once, so each call relies on a single answer with an id.
    if (!r.id.empty()) got->set_value(r);
  });
  Action a{"1", method, text ? std::optional<nlohmann::json>(*text) : std::nullopt};
  async::Spawn(async::Runtime::Default().NextExecutor(), handleAction(std::move(a)));
  auto fut = got->get_future();
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = fut.get();
  setAnswerSink(nullptr);
  if (auto* s = std::get_if<std::string>(&r.data)) return *s;
  if (auto* j = std::get_if<JsonText>(&r.data)) return j->text;
  if (auto* b = std::get_if<bool>(&r.data)) return *b ? "true" : "false";
  return "<other>";
}

class ProxiesActions : public ::testing::Test {
 protected:
  // Registration is global, so once for the whole suite is enough.
  static void SetUpTestSuite() { installProxiesHandlers(); }
  void SetUp() override {
    coreInitialised = true;
    // The shape cache is keyed by object address, so each test starts with it empty.
    resetGroupShapes();
  }
  void TearDown() override {
    Install({});
    resetGroupShapes();
    resetDelayState();
    coreInitialised = false;
  }
};

TEST_F(ProxiesActions, GroupOrderSharedNamesAndShapes) {
  auto a = Plain("a"), b = Plain("b");
  auto direct = Plain("DIRECT", constant::AdapterType::Direct);
  auto zeta = Selector("zeta", {a, b});
  auto auto_ = UrlTest("auto", {b, a});
  auto lb = LoadBalance("lb", {a});
  auto alpha = Selector("alpha", {direct});
  auto global = Selector("GLOBAL", {zeta, direct, auto_});
  Install({a, b, direct, zeta, auto_, lb, alpha, global});

  auto order = orderedGroupNames(tunnel::Proxies());
  // GLOBAL's member groups keep the member order and DIRECT drops out as it is no group; alpha and
  // lb are outside GLOBAL and follow by name.
  EXPECT_EQ(order, (std::vector<std::string>{"GLOBAL", "zeta", "auto", "alpha", "lb"}));

  std::map<std::string, std::string> nows;
  auto out = marshalProxies(tunnel::Proxies(), &nows);
  ASSERT_TRUE(out) << out.error().Message();
  auto j = json::parse(*out);
  // GLOBAL is written first and gives zeta 0, DIRECT 1 and auto 2. Then zeta adds a as 3 and b as
  // 4, and the later groups find all their members already indexed.
  EXPECT_EQ(j["names"], json({"zeta", "DIRECT", "auto", "a", "b"}));
  EXPECT_EQ(j["types"], json({"Selector", "Direct", "URLTest", "Shadowsocks", "Shadowsocks"}));
  ASSERT_EQ(j["groups"].size(), 5u);
  EXPECT_EQ(j["groups"][0]["all"], json({0, 1, 2}));
  EXPECT_EQ(j["groups"][1]["name"], "zeta");
  EXPECT_EQ(j["groups"][1]["now"], "a");
  EXPECT_EQ(j["groups"][1]["all"], json({3, 4}));
  EXPECT_EQ(j["groups"][2]["all"], json({4, 3})) << "a shared member keeps its one index";
  EXPECT_FALSE(j["groups"][4].contains("now")) << "load-balance groups report no choice";
  EXPECT_EQ(j["groups"][4]["type"], "LoadBalance");
  EXPECT_EQ(j["groups"][2]["testUrl"], "http://t/");
  // Keys in their declared order.
  EXPECT_EQ(out->substr(0, 10), R"({"names":[)");
  // An empty testUrl is still written, since the key is left out only when the shape has none.
  EXPECT_NE(out->find(R"({"name":"zeta","type":"Selector","now":"a","testUrl":"","hidden":false,"icon":"","all":[3,4]})"),
            std::string::npos)
      << *out;
  // Uses count because operator[] would insert the missing name.
  EXPECT_EQ(nows.count("lb"), 0u);
  EXPECT_EQ(nows["zeta"], "a");
}

TEST_F(ProxiesActions, EmptyTableAndUninitialisedCore) {
  Install({Plain("a")});
  // The names are gathered from group members, so an outbound that belongs to no group does not
  // show up at all.
  EXPECT_EQ(Act("getProxies"), R"({"names":[],"types":[],"groups":[]})");
  coreInitialised = false;
  EXPECT_EQ(Act("getProxies"), "");
  EXPECT_EQ(Act("changeProxy", R"({"group-name":"g","proxy-name":"a"})"), "core not initialized");
}

TEST_F(ProxiesActions, ChangeProxyAnswers) {
  auto a = Plain("a"), b = Plain("b");
  auto sel = Selector("sel", {a, b});
  auto ut = UrlTest("ut", {a, b});
  auto lb = LoadBalance("lb", {a});
  Install({a, b, sel, ut, lb});
  struct Case {
    // The cases run in order against the same groups. The first one selects b, and the rejected
    // "x" after it must leave that choice alone, which the last check of the test confirms.
    std::string data, answer;
  } cases[] = {
      {R"({"group-name":"sel","proxy-name":"b"})", ""},
      {R"({"group-name":"sel","proxy-name":"x"})", "proxy not exist"},
      {R"({"group-name":"nope","proxy-name":"a"})", "Not found group"},
      {R"({"group-name":"a","proxy-name":"b"})", "Group is not selectable"},
      {R"({"group-name":"lb","proxy-name":"a"})", "Group is not selectable"},
      {R"({"group-name":"ut","proxy-name":""})", ""},
      {R"({"group-name":"sel"})", "missing required field proxy-name"},
      {R"({"group-name":1,"proxy-name":"a"})", "group-name: expected a string"},
      {"{", "invalid character in change proxy data"},
  };
  for (const auto& c : cases) EXPECT_EQ(Act("changeProxy", c.data), c.answer) << c.data;
  EXPECT_EQ(asGroup(sel)->Now(), "b");
}

TEST_F(ProxiesActions, ShapeIsReadOncePerGroupObject) {
  auto a = Plain("a");
  auto sel = Selector("sel", {a}, "http://own/");
  Install({a, sel});
  auto first = groupShapeOf(sel);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->hasNow);
  // The URL given to the selector has to come back through the group's JSON form, which is where
  // the shape is read from.
  EXPECT_EQ(first->testUrl, "http://own/");
  auto again = groupShapeOf(sel);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->testUrl, first->testUrl);
}

TEST_F(ProxiesActions, LookupFindsProviderOutbounds) {
  auto a = Plain("a"), p = Plain("from-provider");
  Install({a}, {{"prov", Provider("prov", {p})}});
  EXPECT_EQ(lookupProxy("a"), a);
  // Compares pointers, so the lookup must return the provider's own object and not just one of the
  // same name.
  EXPECT_EQ(lookupProxy("from-provider"), p);
  EXPECT_EQ(lookupProxy("missing"), nullptr);
}

}  // namespace
}  // namespace bk::core
