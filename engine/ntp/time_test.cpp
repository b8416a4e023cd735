#include "engine/ntp/time.h"

#include <gtest/gtest.h>

namespace bk::ntp {
namespace {

TEST(NtpTimeTest, OffsetShiftsNowAndResetIsConditional) {
  ScopedFakeClock clock;
  SetOffset(std::chrono::seconds(0));
  EXPECT_EQ(Now(), clock->Now());
  SetOffset(std::chrono::seconds(2));
  EXPECT_EQ(Now() - clock->Now(), std::chrono::seconds(2));
  // An old loop that stored 1 s must not wipe the newer 2 s.
  EXPECT_FALSE(ResetOffsetIf(std::chrono::seconds(1)));
  EXPECT_EQ(Offset(), std::chrono::seconds(2));
  EXPECT_TRUE(ResetOffsetIf(std::chrono::seconds(2)));
  EXPECT_EQ(Now(), clock->Now());
}

}  // namespace
}  // namespace bk::ntp
