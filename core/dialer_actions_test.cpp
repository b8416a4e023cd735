/*
 * Installs small sets of fake proxies and checks who dials through a name and whether UDP passes,
 * before and after a selector changes its choice. The second argument of a ChainProxy is the name
 * it dials through. The tables outlive a test, so the fixture empties them each time.
 */
#include "core/dialer_actions.h"

#include "core/proxies_actions.h"
#include "core/proxy_fakes_test.h"

#include <gtest/gtest.h>

namespace bk::core {
namespace {

using namespace testing;
using V = std::vector<std::string>;

class DialerChains : public ::testing::Test {
 protected:
  void TearDown() override { Install({}); }
};

TEST_F(DialerChains, DependentsFollowTheGroupsChoice) {
  auto b = std::make_shared<ChainProxy>("B"), c = std::make_shared<ChainProxy>("C");
  auto g = Selector("G", {b, c});
  auto a = std::make_shared<ChainProxy>("A", "G");
  auto viaA = std::make_shared<ChainProxy>("viaA", "A");
  auto fromProvider = std::make_shared<ChainProxy>("P1", "B");
  Install({a, b, c, g, viaA}, {{"prov", Provider("prov", {fromProvider})}});

  EXPECT_EQ(dialerDependents("G"), (V{"A", "viaA"}));
  // The selector starts with its first member, so viaA goes through A and G to B. P1 comes from
  // the provider and dials B directly.
  EXPECT_EQ(dialerDependents("B"), (V{"A", "P1", "viaA"}));
  // C is a member of G but not its choice, so no chain reaches it yet.
  EXPECT_EQ(dialerDependents("C"), V{});
  dynamic_cast<outboundgroup::SelectAble*>(g->Adapter().get())->ForceSet("C");
  EXPECT_EQ(dialerDependents("B"), V{"P1"});
  EXPECT_EQ(dialerDependents("C"), (V{"A", "viaA"}));
  EXPECT_EQ(dialerDependents("nobody"), V{});
}

TEST_F(DialerChains, LoopsEndAndUdpAlongTheChain) {
  auto x = std::make_shared<ChainProxy>("X", "Y"), y = std::make_shared<ChainProxy>("Y", "X");
  auto noUdp = std::make_shared<ChainProxy>("noudp");
  noUdp->udp = false;
  auto ok = std::make_shared<ChainProxy>("ok");
  auto g = Selector("G", {noUdp, ok});
  auto front = std::make_shared<ChainProxy>("front", "G");
  Install({x, y, noUdp, ok, g, front});

  // The walk goes from X to Y and stops at the second X.
  EXPECT_FALSE(resolvesThrough("X", "Z"));
  EXPECT_EQ(dialerDependents("X"), (V{"X", "Y"})) << "each comes back to X through the other";
  EXPECT_TRUE(dialerSupportsUDP("X"));
  EXPECT_FALSE(dialerSupportsUDP("G"));
  EXPECT_FALSE(dialerSupportsUDP("front"));
  dynamic_cast<outboundgroup::SelectAble*>(g->Adapter().get())->ForceSet("ok");
  EXPECT_TRUE(dialerSupportsUDP("front"));
  // An unknown or empty name ends the walk before a hop can refuse UDP.
  EXPECT_TRUE(dialerSupportsUDP("does-not-exist"));
  EXPECT_TRUE(dialerSupportsUDP(""));
}

}  // namespace
}  // namespace bk::core
