/*
 * Pins down how the Selector, URLTest, Fallback and LoadBalance groups pick a member, what they
 * report as JSON and which options they refuse. Fake proxies let a case change liveness, delays
 * and dial errors after the group is built, and a fake clock drives the picks that expire. Many
 * checks depend on the ones before them: asking for the current member can store a pick or drop a
 * choice, so moving a call changes later results.
 */
#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/load_balance.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/test_fakes_test.h"
#include "engine/adapter/outboundgroup/url_test_group.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

#include <set>

namespace bk::outboundgroup {
namespace {

using namespace testing;
using net::testing::RunCo;

struct Members {
  explicit Members(std::initializer_list<const char*> names)
      : ps(MakeProxies(names)), pd(std::make_shared<FakeProvider>("p", AsProxies(ps))) {}
  // Must stay declared before pd, which is built from it, because members are initialised in
  // declaration order. Both refer to the same fakes, so a change made through ps is seen by the
  // group.
  std::vector<FakeProxyPtr> ps;
  FakeProviderPtr pd;
};

KindOption Kind(std::string url = "http://t/") {
  KindOption k;
  k.TestUrl = std::move(url);
  return k;
}

TEST(Selector, ChoiceByExactNameAndJson) {
  boost::asio::io_context io;
  Members m{"a", "b", "c"};
  auto opt = BaseOpt("sel", {m.pd});
  opt.Icon = "i<&>";
  auto s = NewSelector("missing", opt, Kind(DefaultTestURL())).value();
  EXPECT_EQ(s->Now(), "a");
  EXPECT_EQ(s->MarshalJSON().value(),
            R"({"all":["a","b","c"],"emptyFallback":"COMPATIBLE","hidden":false,"icon":"i\u003c\u0026\u003e",)"
            R"("now":"a","testUrl":"","type":"Selector"})");

  auto bad = RunCo(io, s->Set("B"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "proxy not exist");
  EXPECT_TRUE(RunCo(io, s->Set("b")));
  EXPECT_EQ(s->Now(), "b");

  // The name d is stored although no member has it, and the first member is used meanwhile. The
  // failed Set that follows leaves the stored name in place, so d takes over as soon as the
  // provider offers it.
  s->ForceSet("d");
  EXPECT_EQ(s->Now(), "a") << "a forced name that names no member uses the first";
  EXPECT_FALSE(RunCo(io, s->Set("d")));
  m.pd->Replace(AsProxies(MakeProxies({"a", "d"})));
  EXPECT_EQ(s->Now(), "d") << "until a member of that name shows up";

  auto r = RunCo(io, s->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Chains(), (constant::Chain{"d", "sel"}));
}

TEST(Selector, DisableUdpAndOwnTestUrl) {
  Members m{"a"};
  auto k = Kind("http://own/");
  k.DisableUDP = true;
  auto s = NewSelector("", BaseOpt("sel", {m.pd}), k).value();
  EXPECT_FALSE(s->SupportUDP());
  EXPECT_NE(s->MarshalJSON().value().find(R"("testUrl":"http://own/")"), std::string::npos);
}

TEST(URLTestGroup, ToleranceKeepsThePickUnlessClearlyBeaten) {
  ScopedFakeClock clock;
  struct Case {
    std::uint16_t tolerance;
    std::uint16_t challenger;
    bool switches;
  };
  // The pick changes when the challenger's delay plus the tolerance is below the current 300 ms.
  // With tolerance 150, a challenger at 150 gives 300 and loses, while 149 gives 299 and wins;
  // with 0, 299 wins and an equal 300 does not.
  for (const Case& c : {Case{150, 150, false}, Case{150, 149, true}, Case{0, 299, true}, Case{0, 300, false}}) {
    Members m{"first", "current", "challenger"};
    m.ps[0]->SetAlive(true, 1000);
    m.ps[1]->SetAlive(true, 300);
    m.ps[2]->SetAlive(true, 400);
    auto g = NewURLTest(c.tolerance, BaseOpt("ut", {m.pd}), Kind()).value();
    ASSERT_EQ(g->Now(), "current");
    m.ps[2]->SetAlive(true, c.challenger);
    EXPECT_EQ(g->Now(), "current") << "the pick is reused for 10 s";
    // Exactly 10 s is already enough for a new evaluation.
    clock->Advance(std::chrono::seconds(10));
    EXPECT_EQ(g->Now(), c.switches ? "challenger" : "current")
        << "tolerance " << c.tolerance << " challenger " << c.challenger;
  }
}

TEST(URLTestGroup, UnmeasuredPickIsForgottenAfterOneSecond) {
  ScopedFakeClock clock;
  Members m{"a", "b"};
  auto g = NewURLTest(0, BaseOpt("ut", {m.pd}), Kind()).value();
  // A pick made without any measured delay is kept for 1 s instead of 10 s, so the first real
  // delay is used soon: at 999 ms the pick is still a, at 1000 ms it is b.
  EXPECT_EQ(g->Now(), "a") << "before any delay the first member";
  m.ps[1]->SetAlive(true, 50);
  clock->Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(g->Now(), "a");
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(g->Now(), "b");
}

TEST(URLTestGroup, PinnedMemberWhileAliveAndJson) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  Members m{"a", "b"};
  m.ps[0]->SetAlive(true, 10);
  m.ps[1]->SetAlive(true, 500);
  auto g = NewURLTest(0, BaseOpt("ut", {m.pd}), Kind()).value();
  EXPECT_EQ(g->Now(), "a");
  ASSERT_TRUE(RunCo(io, g->Set("b")));
  EXPECT_EQ(g->Now(), "b");
  EXPECT_EQ(g->MarshalJSON().value(),
            R"({"all":["a","b"],"emptyFallback":"COMPATIBLE","expectedStatus":"*","fixed":"b","hidden":false,)"
            R"("icon":"","now":"b","testUrl":"http://t/","type":"URLTest"})");
  m.ps[1]->SetAlive(false);
  // ForceSet takes a dead member too. The pin is passed over while b is dead but stays in the
  // JSON, unlike a Fallback choice, which is cleared.
  g->ForceSet("b");
  EXPECT_EQ(g->Now(), "a") << "a dead pin is skipped";
  EXPECT_NE(g->MarshalJSON().value().find(R"("fixed":"b")"), std::string::npos) << "but kept";
  EXPECT_FALSE(RunCo(io, g->Set("nope")));
}

TEST(URLTestGroup, UrlTestUsesTheGroupsOwnUrl) {
  boost::asio::io_context io;
  Members m{"a"};
  m.ps[0]->SetTestResult(5);
  auto g = NewURLTest(0, BaseOpt("ut", {m.pd}), Kind("http://group/")).value();
  // The URL given by the caller is ignored in favour of the group's own.
  ASSERT_TRUE(RunCo(io, g->URLTest(Context::Background(), "http://other/", {})));
  EXPECT_EQ(m.ps[0]->LastTestUrl(), "http://group/");
  auto o = BaseOpt("ut", {m.pd});
  o.EmptyFallback = nullptr;
  auto none = NewURLTest(0, o, Kind());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "empty fallback proxy not exist");
}

TEST(URLTestGroup, FailureTriggeredCheckDropsTheReusedPick) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  Members m{"a", "b"};
  m.ps[0]->SetAlive(true, 100);
  m.ps[1]->SetAlive(true, 200);
  auto g = NewURLTest(0, BaseOpt("ut", {m.pd}), Kind()).value();
  ASSERT_EQ(g->Now(), "a");
  m.ps[0]->SetDialError(Error("i/o timeout"));
  m.ps[1]->SetAlive(true, 10);
  EXPECT_EQ(g->Now(), "a") << "reused for 10 s";
  // The clock stands still, so the five failures share one window and the stored pick cannot have
  // expired. The switch to b can only come from the health check that the fifth failure starts.
  for (int i = 0; i < 5; ++i) {
    (void)RunCo(io, g->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
    io.restart();
    io.run();
  }
  EXPECT_EQ(m.pd->Checks(), 1);
  EXPECT_EQ(g->Now(), "b") << "the check dropped the stored pick";
}

TEST(Fallback, FirstAliveAndChoiceLostWhenDead) {
  boost::asio::io_context io;
  Members m{"A", "B", "C"};
  auto g = NewFallback(BaseOpt("fb", {m.pd}), Kind()).value();
  m.ps[0]->SetAlive(false);
  EXPECT_EQ(g->Now(), "B");

  ASSERT_TRUE(RunCo(io, g->Set("C")));
  EXPECT_EQ(g->Now(), "C");
  // The lookup that finds the chosen member dead clears the choice and goes on with the members
  // after it. C is last, so this call returns A although A is dead; the next one starts at the
  // front without a choice and finds B.
  m.ps[2]->SetAlive(false);
  EXPECT_EQ(g->Now(), "A") << "nothing follows C: the first member for this call";
  EXPECT_EQ(g->Now(), "B");

  // [A alive, B dead, C alive], B chosen.
  m.ps[0]->SetAlive(true);
  m.ps[1]->SetAlive(false);
  m.ps[2]->SetAlive(true);
  g->ForceSet("B");
  // Building the JSON performs that lookup itself: past the dead B it reports C, and fixed is
  // already empty. The Now() after it starts at the front and gives A, so the two calls cannot
  // change places.
  auto json = g->MarshalJSON().value();
  EXPECT_NE(json.find(R"("now":"C")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("fixed":"")"), std::string::npos) << json;
  EXPECT_EQ(g->Now(), "A");

  for (auto& p : m.ps) p->SetAlive(false);
  EXPECT_EQ(g->Now(), "A") << "all dead: the first member";
}

TEST(Fallback, SetOfADeadMemberTestsItOnce) {
  boost::asio::io_context io;
  Members m{"A", "B"};
  auto g = NewFallback(BaseOpt("fb", {m.pd}), Kind()).value();
  m.ps[1]->SetAlive(false);
  // The single test run by Set passes with 40 and brings B back; otherwise the next lookup would
  // drop the choice.
  m.ps[1]->SetTestResult(40);
  ASSERT_TRUE(RunCo(io, g->Set("B")));
  EXPECT_EQ(m.ps[1]->Tests(), 1);
  EXPECT_EQ(g->Now(), "B") << "the test brought it back";
  ASSERT_TRUE(RunCo(io, g->Set("A")));
  EXPECT_EQ(m.ps[0]->Tests(), 0) << "an alive member is not tested";
}

constant::Metadata To(std::string host, std::string user = {}) {
  constant::Metadata md;
  md.Host = std::move(host);
  md.InUser = std::move(user);
  return md;
}

TEST(LoadBalance, RoundRobinSkipsDeadAndOnlyDialsAdvance) {
  Members m{"A", "B", "C"};
  auto g = NewLoadBalance("round-robin", "", BaseOpt("lb", {m.pd}), Kind()).value();
  auto md = To("x.com");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(g->Unwrap(md, true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));
  m.ps[1]->SetAlive(false);
  got.clear();
  // The four picks before ended on A, so B is due. With B dead the order becomes C, A, C, A. If
  // IsL3Protocol moved the rotation as well, the second pick would not be A.
  for (int i = 0; i < 4; ++i) {
    got.push_back(g->Unwrap(md, true)->Name());
    (void)g->IsL3Protocol(md);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"C", "A", "C", "A"}));
  EXPECT_EQ(g->Now(), "");
  EXPECT_EQ(g->MarshalJSON().value(),
            R"({"all":["A","B","C"],"emptyFallback":"COMPATIBLE","expectedStatus":"*","hidden":false,"icon":"",)"
            R"("testUrl":"http://t/","type":"LoadBalance"})");
}

TEST(LoadBalance, ConsistentHashingKeysOnRegistrableDomain) {
  Members m{"A", "B", "C", "D", "E", "F", "G", "H"};
  auto g = NewLoadBalance("", "", BaseOpt("lb", {m.pd}), Kind()).value();
  EXPECT_EQ(getKey(nullptr), "");
  // The suffix co.uk is a public one, so both hosts reduce to example.co.uk and must reach the
  // same member. An address has no such domain and is used whole.
  auto a = To("www.example.co.uk"), b = To("img.cdn.example.co.uk");
  EXPECT_EQ(getKey(&a), "example.co.uk");
  EXPECT_EQ(g->Unwrap(a, true), g->Unwrap(b, true));
  auto ip = To("10.1.2.3");
  EXPECT_EQ(getKey(&ip), "10.1.2.3");
  std::set<std::string> spread;
  for (int i = 0; i < 64; ++i) {
    auto md = To(fmt::format("site{}.org", i));
    spread.insert(g->Unwrap(md, true)->Name());
  }
  EXPECT_GT(spread.size(), 4u) << "different domains spread";

  // With the hashed member dead another alive member answers.
  auto first = g->Unwrap(a, true);
  std::static_pointer_cast<FakeProxy>(first)->SetAlive(false);
  auto next = g->Unwrap(a, true);
  EXPECT_NE(next, first);
  EXPECT_TRUE(next->AliveForTestUrl("http://t/"));
  for (auto& p : m.ps) p->SetAlive(false);
  EXPECT_EQ(g->Unwrap(a, true)->Name(), "A") << "none alive: the first member";
}

TEST(LoadBalance, InUserKeysOnTheUser) {
  Members m{"A", "B", "C", "D", "E", "F", "G", "H"};
  auto g = NewLoadBalance("consistent-hashing", "in-user", BaseOpt("lb", {m.pd}), Kind()).value();
  auto first = g->Unwrap(To("a.com", "alice"), true);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(g->Unwrap(To(fmt::format("h{}.net", i), "alice"), true), first);
  // Without a user both requests fall back to the registrable domain same.com; the differing hosts
  // show that the key is not the full name.
  auto anon1 = To("same.com"), anon2 = To("www.same.com");
  EXPECT_EQ(g->Unwrap(anon1, true), g->Unwrap(anon2, true)) << "no user: the destination key";
}

TEST(LoadBalance, OptionErrors) {
  Members m{"A"};
  struct Case {
    const char* strategy;
    const char* hashKey;
    std::string message;
    const Error* kind;
  };
  // The hash key is checked before the strategy: bogus with src reports the key, and bogus is
  // named when no key is given.
  const std::vector<Case> cases{
      {"round-robin", "in-user", "unsupported hash-key: round-robin does not hash", &ErrUnsupportedHashKey()},
      {"bogus", "src", "unsupported hash-key: src", &ErrUnsupportedHashKey()},
      {"bogus", "", "unsupported strategy: bogus", &ErrUnsupportedStrategy()},
  };
  for (const auto& c : cases) {
    auto r = NewLoadBalance(c.strategy, c.hashKey, BaseOpt("lb", {m.pd}), Kind());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(r.error().Is(*c.kind));
  }
}

TEST(LoadBalance, StickySessionsHoldForTenMinutes) {
  ScopedFakeClock clock;
  Members m{"A", "B", "C", "D", "E", "F", "G", "H"};
  auto g = NewLoadBalance("sticky-sessions", "", BaseOpt("lb", {m.pd}), Kind()).value();
  auto md = To("video.example.com");
  md.SrcIP = net::IpAddr::Parse("192.168.1.9").value();
  auto first = g->Unwrap(md, true);
  // Ten steps of 59 s make 590 s, just under the ten minutes of the session.
  for (int i = 0; i < 10; ++i) {
    clock->Advance(std::chrono::seconds(59));
    EXPECT_EQ(g->Unwrap(md, true), first);
  }
  std::static_pointer_cast<FakeProxy>(first)->SetAlive(false);
  EXPECT_NE(g->Unwrap(md, true), first) << "a dead member is left";
}

TEST(JumpHash, StaysInRangeAndMovesKeysOnlyToNewBuckets) {
  EXPECT_EQ(jumpHash(0, 1), 0);
  EXPECT_EQ(jumpHash(1, 1), 0);
  for (std::uint64_t k : {1ULL, 42ULL, 0xdeadbeefULL}) {
    for (int n : {1, 2, 7, 100}) {
      int b = jumpHash(k, n);
      EXPECT_GE(b, 0);
      EXPECT_LT(b, n);
    }
  }
  // Growing the bucket count moves a key only to the new bucket.
  for (std::uint64_t k = 0; k < 200; ++k) {
    // Multiplying by 7919 spreads the small numbers. With 11 buckets the added one has index 10,
    // so a changed result must be exactly 10.
    int a = jumpHash(k * 7919, 10), b = jumpHash(k * 7919, 11);
    EXPECT_TRUE(a == b || b == 10);
  }
}

}  // namespace
}  // namespace bk::outboundgroup
