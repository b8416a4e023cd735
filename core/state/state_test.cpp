/*
 * Checks that updates merge into the current state key by key and leave earlier snapshots alone.
 * The state outlives a single test and the updates build on one another, so the order of steps
 * matters and the first checks need a record still at its defaults.
 */
#include "core/state/state.h"

#include <gtest/gtest.h>

namespace bk::core::state {
namespace {

TEST(State, UpdateKeepsAbsentAndWronglyTypedKeys) {
  auto before = Current();
  EXPECT_FALSE(before->trafficStats.enable);
  EXPECT_TRUE(before->trafficStats.detail);
  EXPECT_EQ(before->trafficStats.retentionDays, 7);

  Update(R"({"current-profile-name":"home","only-statistics-proxy":true,
             "traffic-stats":{"enable":true,"retention-days":14}})");
  auto s = Current();
  EXPECT_EQ(s->currentProfileName, "home");
  EXPECT_TRUE(s->onlyStatisticsProxy);
  EXPECT_TRUE(s->trafficStats.enable);
  EXPECT_EQ(s->trafficStats.retentionDays, 14);
  EXPECT_TRUE(s->trafficStats.detail) << "absent key keeps its value";

  Update(R"({"only-statistics-proxy":"yes","current-profile-name":"work"})");
  EXPECT_TRUE(Current()->onlyStatisticsProxy) << "a text leaves the flag alone";
  EXPECT_EQ(Current()->currentProfileName, "work") << "other keys are still taken";

  auto unchanged = Current();
  Update("not json");
  // Compares pointers, not contents: rejected text must not even publish an equal copy.
  EXPECT_EQ(Current(), unchanged);
  EXPECT_EQ(before->currentProfileName, "") << "an old snapshot never changes";
}

}  // namespace
}  // namespace bk::core::state
