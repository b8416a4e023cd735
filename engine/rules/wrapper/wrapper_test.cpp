/*
 * Checks that the rule wrapper counts, times, switches off and forwards as it should, and that
 * AtomicTime survives a trip through text. A stub rule with a fixed answer sits behind the wrapper
 * and counts its calls, while a fake clock lets the recorded times be compared for exact equality.
 */
#include "engine/rules/wrapper/wrapper.h"

#include "engine/common/clock/clock.h"

#include <gtest/gtest.h>

namespace bk::rules::wrapper {
namespace {

// Answers a fixed result.
class Fixed : public constant::Rule {
 public:
  explicit Fixed(bool answer) : answer_(answer) {}
  std::string Adapter() const override { return "OUT"; }
  std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper&) override {
    ++calls;
    return {answer_, "OUT"};
  }
  std::string Payload() const override { return "pay"; }
  std::vector<std::string> ProviderNames() const override { return {"prov"}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  int calls = 0;

 private:
  bool answer_;
};

TEST(RuleWrapper, CountsAndSwitch) {
  ScopedFakeClock clock;
  auto inner = std::make_shared<Fixed>(true);
  auto w = NewRuleWrapper(inner);
  constant::Metadata m;
  EXPECT_EQ(w->HitAt(), SysTime{});
  EXPECT_EQ(w->Match(m, {}), (std::pair<bool, std::string>{true, "OUT"}));
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->HitAt(), clock->Now());

  w->SetDisabled(true);
  // The inner rule would answer true, so false can only come from the switch; the unchanged hit
  // and call counts show that the rule was not run.
  EXPECT_FALSE(w->Match(m, {}).first);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(inner->calls, 1);
  w->SetDisabled(false);
  w->Match(m, {});
  EXPECT_EQ(w->HitCount(), 2u);
  EXPECT_EQ(w->MissCount(), 0u);

  auto miss = NewRuleWrapper(std::make_shared<Fixed>(false));
  miss->Match(m, {});
  EXPECT_EQ(miss->MissCount(), 1u);
  EXPECT_EQ(miss->HitCount(), 0u);
  EXPECT_EQ(miss->MissAt(), clock->Now());

  EXPECT_EQ(w->Payload(), "pay");
  EXPECT_EQ(w->Adapter(), "OUT");
  EXPECT_EQ(w->RuleType(), constant::RuleType::RuleSet);
  EXPECT_EQ(w->ProviderNames(), std::vector<std::string>{"prov"});
  EXPECT_EQ(w->Unwrap(), inner);
}

TEST(AtomicTime, TextForm) {
  AtomicTime t;
  auto zero = t.MarshalText();
  ASSERT_TRUE(zero.has_value());
  // The text is in local time, so zones west of UTC print the epoch as the last day of 1969.
  EXPECT_TRUE(zero->starts_with("1970-01-01T") || zero->starts_with("1969-12-31T")) << *zero;
  t.Store(SysTime(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(500));
  auto prev = t.Swap(SysTime(std::chrono::seconds(1)));
  EXPECT_EQ(prev, SysTime(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(500));

  ASSERT_TRUE(t.UnmarshalText("2023-11-14T22:13:20.5Z").has_value());
  EXPECT_EQ(t.Load(), SysTime(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(500));
  // 00:13:20 at two hours ahead is 22:13:20 UTC on the day before, which is again 1,700,000,000
  // seconds.
  ASSERT_TRUE(t.UnmarshalText("2023-11-15T00:13:20+02:00").has_value());
  EXPECT_EQ(t.Load(), SysTime(std::chrono::seconds(1'700'000'000)));
  // What it writes it reads back.
  AtomicTime back;
  ASSERT_TRUE(back.UnmarshalText(*t.MarshalText()).has_value());
  EXPECT_EQ(back.Load(), t.Load());
  // In order: a space in place of "T", 29 February in a common year, no zone, a dot without
  // digits, hour 25, and a text shorter than 20 bytes.
  for (const char* bad : {"2023-11-14 22:13:20Z", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                          "2023-11-14T25:00:00Z", "x"}) {
    EXPECT_FALSE(t.UnmarshalText(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace bk::rules::wrapper
