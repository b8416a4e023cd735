// Proxies, groups and providers resources against fake outbounds.
#include "engine/hub/route/server.h"
#include "engine/hub/route/test_server.h"

#include <gtest/gtest.h>

namespace bk::hub::route {
namespace {

using namespace testing;
using nlohmann::json;

// Fills the fake source with three plain outbounds and one group of each kind that the routes tell
// apart, then starts the server. The name "a/b" is there to show that an encoded slash survives
// routing.
class ProxiesTest : public PlainServerTest {
 protected:
  void SetUp() override {
    for (auto n : {"a/b", "b", "DIRECT"}) Add(n);
    auto sel = Add("sel", GroupKind::Select);
    sel->members = {"a/b", "b"};
    auto auto_ = Add("auto", GroupKind::AutoSelect);
    auto_->members = {"a/b", "b"};
    Add("lb", GroupKind::Other)->members = {"a/b", "b"};
    StartServer({});
  }
  // Only groups get an entry in kinds. Each of them is typed "Selector" whatever its kind, so a
  // route that went by the type text instead of the kind would fail these tests.
  std::shared_ptr<FakeProxy> Add(const std::string& name, GroupKind kind = GroupKind::None) {
    auto p = std::make_shared<FakeProxy>(name, kind == GroupKind::None ? "Shadowsocks" : "Selector");
    src->proxies[name] = p;
    if (kind != GroupKind::None) src->kinds[name] = kind;
    return p;
  }
  // The cast holds because Add stores nothing but FakeProxy; an unknown name throws from at.
  FakeProxy& P(const std::string& n) { return static_cast<FakeProxy&>(*src->proxies.at(n)); }
};

TEST_F(ProxiesTest, ListAndLookUpByDecodedName) {
  auto r = Do("GET", "/proxies");
  EXPECT_EQ(r.status, 200);
  auto j = json::parse(r.body)["proxies"];
  // Three plain outbounds and three groups make six: groups are listed among the proxies too.
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j["a/b"]["name"], "a/b");
  r = Do("GET", "/proxies/a%2Fb");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"name\":\"a/b\",\"type\":\"Shadowsocks\"}\n");
  r = Do("GET", "/proxies/none");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"message\":\"Resource not found\"}\n");
}

// Covers what the query parser lets through. 40000 is over the signed 16-bit limit of 32767, and
// for "5x" the number ends before the text does, so both give 400. A missing timeout is refused,
// while an empty url and a missing expected list are fine.
TEST_F(ProxiesTest, ProxyDelayParameters) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"url=http://t.test/&timeout=500", 200, "{\"delay\":10}\n"},
      {"url=&timeout=500&expected=200/204", 200, "{\"delay\":10}\n"},
      {"url=http://t.test/", 400, "{\"message\":\"Body invalid\"}\n"},
      {"url=http://t.test/&timeout=40000", 400, "{\"message\":\"Body invalid\"}\n"},
      {"url=http://t.test/&timeout=5x", 400, "{\"message\":\"Body invalid\"}\n"},
      {"url=http://t.test/&timeout=500&expected=abc", 400, "{\"message\":\"Body invalid\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/proxies/b/delay?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(P("b").lastUrl, "");
  P("b").fail = true;
  auto r = Do("GET", "/proxies/b/delay?url=x&timeout=500");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"message\":\"An error occurred in the delay test\"}\n");
}

// Runs on a fake clock, so the deadline passes only when the helper thread moves the time.
TEST_F(ProxiesTest, ProxyDelayTimesOut) {
  ScopedFakeClock clock;
  P("b").delay = 0;  // hangs until the deadline
  // Moves the clock until the answer is in, wherever the test's sleep is.
  std::atomic<bool> done{false};
  // A second thread is needed because Do blocks this one until the answer is in. Each step adds
  // 100 ms of fake time, so three steps after the context is made reach the 300 ms deadline. The
  // limit of 500 steps, with 10 ms of real sleep each, ends the thread after roughly five seconds
  // even if done is never set.
  std::thread t([&] {
    for (int i = 0; i < 500 && !done; ++i) {
      clock->Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto r = Do("GET", "/proxies/b/delay?url=x&timeout=300");
  // Set before the join, which would otherwise wait for all the remaining steps.
  done = true;
  t.join();
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "{\"message\":\"Timeout\"}\n");
}

TEST_F(ProxiesTest, SelectAndUnfix) {
  EXPECT_EQ(Do("PUT", "/proxies/sel", R"({"name":"b"})").status, 204);
  // A switch leaves two traces: the member chosen in the group and the choice put on record.
  EXPECT_EQ(src->selected["sel"], "b");
  EXPECT_EQ(src->stored["sel"], "b");
  auto r = Do("PUT", "/proxies/sel", R"({"name":"zzz"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"Selector update error: proxy not exist\"}\n");
  // A group of kind Other has members but no choice to set, so it is refused like the plain
  // outbound "b" further down.
  r = Do("PUT", "/proxies/lb", R"({"name":"b"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"Must be a Selector\"}\n");
  EXPECT_EQ(Do("PUT", "/proxies/b", R"({"name":"b"})").status, 400);
  EXPECT_EQ(Do("PUT", "/proxies/sel", "{").status, 400);

  // A Select group can be switched but not unfixed, so DELETE is refused for it and accepted only
  // for "auto".
  r = Do("DELETE", "/proxies/sel");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(Do("DELETE", "/proxies/lb").status, 400);
  // Emptied so that the entry read below can only come from the DELETE; at throws if the route
  // recorded nothing.
  src->stored.clear();
  EXPECT_EQ(Do("DELETE", "/proxies/auto").status, 204);
  EXPECT_EQ(src->forced.at("auto"), "");
  EXPECT_EQ(src->stored.at("auto"), "");
}

TEST_F(ProxiesTest, Groups) {
  auto r = Do("GET", "/group");
  EXPECT_EQ(r.status, 200);
  // Only "sel", "auto" and "lb" are groups. The plain "b" exists as a proxy, yet is not found
  // under /group.
  EXPECT_EQ(json::parse(r.body)["proxies"].size(), 3u);
  EXPECT_EQ(Do("GET", "/group/sel").status, 200);
  r = Do("GET", "/group/b");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"message\":\"Resource not found\"}\n");

  // A signed 32-bit timeout is fine here; an automatic group is unfixed.
  r = Do("GET", "/group/auto/delay?url=x&timeout=40000");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a/b\":10,\"b\":10}\n");
  EXPECT_EQ(src->forced.at("auto"), "");
  // A member that fails is left out of the answer, and the request fails only once every member
  // has failed, as happens below.
  P("a/b").fail = true;
  EXPECT_EQ(Do("GET", "/group/sel/delay?url=x&timeout=100").body, "{\"b\":10}\n");
  // Testing a Select group must leave its choice alone; only the automatic group above was unfixed
  // by its test.
  EXPECT_EQ(src->forced.count("sel"), 0u);
  P("b").fail = true;
  r = Do("GET", "/group/sel/delay?url=x&timeout=100");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "{\"message\":\"get delay: all proxies timeout\"}\n");
  EXPECT_EQ(Do("GET", "/group/sel/delay?url=x").status, 400);
}

// The server shares this source, so emptying it after the start still takes effect. With no groups
// the value is null, not an empty list.
TEST_F(ProxiesTest, NoGroupsIsNull) {
  src->proxies.clear();
  src->kinds.clear();
  EXPECT_EQ(Do("GET", "/group").body, "{\"proxies\":null}\n");
}

TEST_F(ProxiesTest, ProxyProviders) {
  auto p = std::make_shared<FakeProxyProvider>("sub");
  // One proxy is named "healthcheck" on purpose, to clash with the provider's fixed route of that
  // name.
  p->proxies = {std::make_shared<FakeProxy>("x"), std::make_shared<FakeProxy>("healthcheck")};
  src->providers = {{"sub", p}, {"default", std::make_shared<FakeProxyProvider>("default")}};
  auto r = Do("GET", "/providers/proxies");
  // "default" comes before "sub" because the table is walked in name order.
  EXPECT_EQ(r.body, "{\"providers\":{\"default\":{\"name\":\"default\",\"type\":\"Proxy\"},"
                    "\"sub\":{\"name\":\"sub\",\"type\":\"Proxy\"}}}\n");
  EXPECT_EQ(Do("GET", "/providers/proxies/sub").body, "{\"name\":\"sub\",\"type\":\"Proxy\"}\n");
  EXPECT_EQ(Do("GET", "/providers/proxies/nope").status, 404);
  EXPECT_EQ(Do("PUT", "/providers/proxies/sub").status, 204);
  EXPECT_EQ(p->updates, 1);
  // A failed fetch gives 503 and passes the provider's own message on.
  p->failUpdate = true;
  r = Do("PUT", "/providers/proxies/sub");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"message\":\"fetch failed\"}\n");
  // The fixed segment is the provider's health check, not the proxy.
  EXPECT_EQ(Do("GET", "/providers/proxies/sub/healthcheck").status, 204);
  EXPECT_EQ(p->checks, 1);
  // The proxy is found inside the provider: "x" is not among the outbounds that SetUp added.
  EXPECT_EQ(Do("GET", "/providers/proxies/sub/x").body, "{\"name\":\"x\",\"type\":\"Shadowsocks\"}\n");
  EXPECT_EQ(Do("GET", "/providers/proxies/sub/missing").status, 404);
  r = Do("GET", "/providers/proxies/sub/x/healthcheck?url=u&timeout=100");
  EXPECT_EQ(r.body, "{\"delay\":10}\n");
}

// Rule providers can be listed and updated by name. The unknown name is refused by the handler
// itself, as no lookup step runs before it.
TEST_F(ProxiesTest, RuleProviders) {
  auto rp = std::make_shared<FakeRuleProvider>("ads");
  src->ruleProviders = {{"ads", rp}};
  EXPECT_EQ(Do("GET", "/providers/rules").body, "{\"providers\":{\"ads\":{\"name\":\"ads\",\"type\":\"Rule\"}}}\n");
  EXPECT_EQ(Do("PUT", "/providers/rules/ads").status, 204);
  EXPECT_EQ(rp->updates, 1);
  auto r = Do("PUT", "/providers/rules/unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"message\":\"Resource not found\"}\n");
  rp->failUpdate = true;
  EXPECT_EQ(Do("PUT", "/providers/rules/ads").status, 503);
}

}  // namespace
}  // namespace bk::hub::route
