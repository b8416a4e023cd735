/*
 * Checks the member list, the joint URL test and the failure accounting of the shared group code
 * through Selector and Fallback groups built on fake proxies and providers. The list tests compare
 * names in order and watch how often a provider is read or touched. The accounting tests run on a
 * fake clock and one io_context, which is run again after a failure because failures are counted
 * on a task of their own.
 */
#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/test_fakes_test.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

namespace bk::outboundgroup {
namespace {

using namespace testing;
using net::testing::RunCo;
using VT = constant::provider::VehicleType;

std::shared_ptr<Selector> MakeSelector(std::vector<ProxyProviderPtr> pds, std::string filter = {},
                                       std::string exclude = {}, std::string excludeType = {}) {
  auto o = BaseOpt("g", std::move(pds));
  o.Filter = std::move(filter);
  o.ExcludeFilter = std::move(exclude);
  o.ExcludeType = std::move(excludeType);
  auto s = NewSelector("", std::move(o), {});
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

// Filtering first orders by pattern inside each provider. In the second case that gives A1, B1 and
// then A1, A2, B2, which is regrouped to A1, A2, B1, B2. A single pattern skips the regrouping,
// which is why the third case keeps both A1 entries.
TEST(GroupBase, FiltersOrderByPatternThenProvider) {
  struct Case {
    const char* what;
    std::vector<std::vector<const char*>> providers;
    std::string filter;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"one provider, two patterns: by pattern, once each", {{"B1", "A1", "A2", "AB"}}, "A`B", {"A1", "A2", "AB", "B1"}},
      {"two providers, two patterns: regrouped, de-duplicated",
       {{"B1", "A1"}, {"A1", "B2", "A2"}},
       "A`B",
       {"A1", "A2", "B1", "B2"}},
      {"two providers, one pattern: duplicates kept", {{"A1", "B1"}, {"A1"}}, "A", {"A1", "A1"}},
      {"two back-ticks in a row: an empty pattern takes every name", {{"x", "A1"}}, "A``", {"A1", "x"}},
      {"no filter: everything in provider order", {{"b", "a"}, {"c"}}, "", {"b", "a", "c"}},
  };
  for (const auto& c : cases) {
    std::vector<ProxyProviderPtr> pds;
    for (const auto& names : c.providers) {
      std::vector<ProxyPtr> ps;
      for (const char* n : names) ps.push_back(std::make_shared<FakeProxy>(n));
      pds.push_back(std::make_shared<FakeProvider>("p", ps));
    }
    auto g = MakeSelector(pds, c.filter);
    EXPECT_EQ(Names(g->Proxies()), c.want) << c.what;
  }
}

// Members of the Compatible provider pass the filter hk unmatched, yet drop-me falls to the
// exclude pattern and ss-x to its lower-cased kind. The last check keeps all five members, three
// from own and two from use.
TEST(GroupBase, CompatibleMembersEscapeFilterButNotExclusions) {
  auto ss = std::make_shared<FakeProxy>("ss-x", AdapterType::Shadowsocks);
  auto own = std::make_shared<FakeProvider>(
      "g", std::vector<ProxyPtr>{std::make_shared<FakeProxy>("zzz"), ss, std::make_shared<FakeProxy>("drop-me")},
      VT::Compatible);
  auto use = std::make_shared<FakeProvider>(
      "u", std::vector<ProxyPtr>{std::make_shared<FakeProxy>("hk-1"), std::make_shared<FakeProxy>("us-1")});

  EXPECT_EQ(Names(MakeSelector({own, use}, "hk")->Proxies()), (std::vector<std::string>{"zzz", "ss-x", "drop-me", "hk-1"}));
  EXPECT_EQ(Names(MakeSelector({own, use}, "hk", "drop", "shadowsocks")->Proxies()),
            (std::vector<std::string>{"zzz", "hk-1"}));
  // Whole-text comparison: the beginning of a kind text removes nothing.
  EXPECT_EQ(MakeSelector({own, use}, "", "", "Shadow|socks5x")->Proxies().size(), 5u);
}

TEST(GroupBase, EmptyResultGivesTheFallbackAndIsNotCached) {
  auto pd = std::make_shared<FakeProvider>("p", AsProxies(MakeProxies({"a", "b"})));
  auto g = MakeSelector({pd}, "nothing-matches");
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"COMPATIBLE"}));
  EXPECT_EQ(g->Now(), "COMPATIBLE");
  // The fallback list is returned without being stored, so one more call must read the provider
  // one more time.
  int reads = pd->Reads();
  g->Proxies();
  EXPECT_EQ(pd->Reads(), reads + 1) << "an empty result is computed again";
}

TEST(GroupBase, CacheFollowsProviderVersions) {
  auto pd = std::make_shared<FakeProvider>("p", AsProxies(MakeProxies({"a"})));
  auto g = MakeSelector({pd});
  g->GetProxies(false);
  int reads = pd->Reads();
  // Touching leaves the provider's version as it was, so the stored list stays valid. The check on
  // first compares shared pointers, not contents.
  auto first = g->GetProxies(true);
  EXPECT_EQ(pd->Reads(), reads) << "same versions: the cached list";
  EXPECT_EQ(first, g->GetProxies(false)) << "handed out without copying";
  EXPECT_EQ(pd->Touches(), 1);
  pd->Replace(AsProxies(MakeProxies({"b", "c"})));
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"b", "c"}));
}

TEST(GroupBase, BadPatternFailsConstruction) {
  auto o = BaseOpt("g", {std::make_shared<FakeProvider>("p", AsProxies(MakeProxies({"a"})))});
  o.ExcludeFilter = "ok`(unclosed";
  EXPECT_FALSE(NewSelector("", o, {}));
}

TEST(GroupBase, UrlTestReportsDelaysOrAllTimeout) {
  boost::asio::io_context io;
  auto ps = MakeProxies({"a", "b"});
  // Only a gets a delay; b has none and is left out of the map instead of failing the whole test.
  ps[0]->SetTestResult(120);
  auto g = MakeSelector({std::make_shared<FakeProvider>("p", AsProxies(ps))});
  auto r = RunCo(io, g->URLTest(Context::Background(), "http://t", {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DelayMap{{"a", 120}}));
  ps[0]->SetTestResult(0);
  auto none = RunCo(io, g->URLTest(Context::Background(), "http://t", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "get delay: all proxies timeout");
}

class FailureAccounting : public ::testing::Test {
 protected:
  void SetUp() override {
    member = std::make_shared<FakeProxy>("m");
    pd = std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{member});
    group = NewFallback(BaseOpt("g", {pd}), {}).value();
  }
  void Dial() {
    auto r = RunCo(io, group->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
    (void)r;
    // A failed dial only spawns the accounting task, which may still be queued when RunCo returns.
    // A stopped io_context must be restarted before run does anything; this second run drains the
    // task so that the counters can be read.
    io.restart();
    io.run();
  }

  ScopedFakeClock clock;
  boost::asio::io_context io;
  FakeProxyPtr member;
  FakeProviderPtr pd;
  std::shared_ptr<Fallback> group;
};

// Failures fall at 0, 1, 2 and 3 s and the fifth at 4 s, still within the 5 s window that began
// with the first. The fifth starts the check, which sets the count back to 0.
TEST_F(FailureAccounting, FifthFailureWithinWindowStartsOneHealthCheck) {
  member->SetDialError(Error("i/o timeout"));
  for (int i = 0; i < 4; ++i) {
    Dial();
    clock->Advance(std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(group->FailedTimes(), 4);
  EXPECT_EQ(pd->Checks(), 0);
  Dial();
  EXPECT_EQ(pd->Checks(), 1);
  EXPECT_EQ(group->FailedTimes(), 0);
}

TEST_F(FailureAccounting, FailureAfterTheWindowResetsTheCount) {
  member->SetDialError(Error("i/o timeout"));
  Dial();
  Dial();
  // One millisecond past the window: the third failure clears the series and is not itself
  // counted, hence 0 and not 1.
  clock->Advance(std::chrono::milliseconds(5001));
  Dial();
  EXPECT_EQ(group->FailedTimes(), 0);
  EXPECT_EQ(pd->Checks(), 0);
}

TEST_F(FailureAccounting, ConnectionRefusedChecksAtOnce) {
  member->SetDialError(Error("dial tcp: connection refused"));
  Dial();
  EXPECT_EQ(pd->Checks(), 1);
  EXPECT_EQ(group->FailedTimes(), 0);
}

TEST_F(FailureAccounting, BuiltinKindsAndNotSupportedAreNotCounted) {
  member->SetDialError(outbound::ErrNotSupport());
  Dial();
  EXPECT_EQ(group->FailedTimes(), 0);
  for (auto kind : {AdapterType::Direct, AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Compatible,
                    AdapterType::Pass}) {
    auto builtin = std::make_shared<FakeProxy>("b", kind);
    builtin->SetDialError(Error("connection refused"));
    auto g = NewFallback(BaseOpt("g", {std::make_shared<FakeProvider>("p", std::vector<ProxyPtr>{builtin})}), {});
    RunCo(io, (*g)->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
    io.restart();
    io.run();
    EXPECT_EQ((*g)->FailedTimes(), 0);
    // Shows that the member was really reached, so the zero above does not come from a skipped
    // dial.
    EXPECT_EQ(builtin->Dials(), 1);
  }
}

// The dial itself succeeds; the broken pipe appears at the first write, which for a connection
// with a pending handshake decides whether a failure is counted.
TEST_F(FailureAccounting, FirstWriteOutcomeOfHandshakeConnections) {
  member->SetConn([] { return std::make_shared<FakeConn>(true, Error("broken pipe")); });
  auto r = RunCo(io, group->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Chains(), (constant::Chain{"m", "g"}));
  std::byte b[1]{};
  EXPECT_FALSE(RunCo(io, (*r)->Write(b)));
  io.restart();
  io.run();
  EXPECT_EQ(group->FailedTimes(), 1);

  member->SetConn([] { return std::make_shared<FakeConn>(true); });
  auto ok = RunCo(io, group->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(ok);
  // No second run is needed here: success clears the counter inside the write callback, while a
  // failure goes through a spawned task.
  EXPECT_TRUE(RunCo(io, (*ok)->Write(b)));
  EXPECT_EQ(group->FailedTimes(), 0) << "a good first write ends the series";
}

}  // namespace
}  // namespace bk::outboundgroup
