/*
 * Pins down how the atomic cells behave when empty, when compared, when parsing fails and when
 * threads race. The threaded tests depend on many repetitions to provoke a bad interleaving, so a
 * failure there may show up only now and then. The serialisation tests check after each rejected
 * input that the cell kept its earlier value.
 */
#include "engine/common/atomic/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bk::atomic {
namespace {

TEST(TypedValueTest, NeverStoredBehavesAsZero) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  EXPECT_FALSE(v.LoadOk().second);
  EXPECT_EQ(v.Swap("a"), "");
  EXPECT_EQ(v.Load(), "a");

  TypedValue<std::string> w;
  // The cell holds no object yet, but it compares as an empty string, so the swap succeeds.
  EXPECT_TRUE(w.CompareAndSwap("", "x"));
  EXPECT_EQ(w.Load(), "x");
  EXPECT_FALSE(w.CompareAndSwap("", "y"));
  EXPECT_TRUE(w.CompareAndSwap("x", "y"));
  EXPECT_EQ(w.Load(), "y");
}

TEST(TypedValueTest, InitialEmptyTextIsStored) {
  // An empty string that was stored is still an object, unlike the never-stored cell above.
  auto v = NewTypedValue<std::string>("");
  auto [s, ok] = v.LoadOk();
  EXPECT_TRUE(ok);
  EXPECT_EQ(s, "");
}

// shared_ptr's operator== compares addresses, so the swap goes by identity although TypedValue
// compares with ==.
TEST(TypedValueTest, CompareAndSwapOfSharedReferenceComparesIdentity) {
  struct Finder {
    int id;
  };
  auto mine = std::make_shared<Finder>(Finder{1});
  auto other = std::make_shared<Finder>(Finder{1});
  TypedValue<std::shared_ptr<Finder>> cell;
  // T{} is a null pointer here, so nullptr matches the empty cell.
  EXPECT_TRUE(cell.CompareAndSwap(nullptr, mine));
  EXPECT_FALSE(cell.CompareAndSwap(other, nullptr));  // equal contents, other object
  EXPECT_TRUE(cell.CompareAndSwap(mine, nullptr));
  EXPECT_EQ(cell.Load(), nullptr);
}

TEST(TypedValueTest, ReadersRaceWithStores) {
  auto v = NewTypedValue<std::string>(std::string(100, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string s = v.Load();
      // Each stored text is 100 copies of one letter, so another length or a second letter would
      // mean the reader saw a mix of two stores or freed memory.
      if (s.size() != 100 || s.find_first_not_of(s[0]) != std::string::npos) ++torn;
    }
  });
  for (int i = 0; i < 5000; ++i) v.Store(std::string(100, static_cast<char>('a' + i % 26)));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(TypedValueTest, ConcurrentCompareAndSwapCountsEveryIncrement) {
  TypedValue<int> v;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        for (;;) {
          int cur = v.Load();
          // Fails when another thread got in after the Load; the loop then reads afresh. Four
          // threads with 2000 successful increments each give 8000.
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.Load(), 8000);
}

TEST(SerialisationTest, JsonAndText) {
  auto b = NewBool(true);
  EXPECT_EQ(b.String(), "true");
  EXPECT_EQ(b.MarshalJSON(), "true");
  auto n = NewInt64(-5);
  EXPECT_EQ(n.MarshalJSON(), "-5");
  EXPECT_EQ(n.String(), "-5");

  // A quoted word is a JSON string and 1 is a number; neither is accepted as a bool.
  EXPECT_FALSE(b.UnmarshalJSON("\"false\""));
  EXPECT_FALSE(b.UnmarshalJSON("1"));
  EXPECT_TRUE(b.Load());
  ASSERT_TRUE(b.UnmarshalJSON("false"));
  EXPECT_FALSE(b.Load());

  EXPECT_FALSE(n.UnmarshalJSON("x"));
  EXPECT_EQ(n.Load(), -5);
  ASSERT_TRUE(n.UnmarshalJSON("42"));
  EXPECT_EQ(n.Load(), 42);

  TypedValue<std::string> s;
  ASSERT_TRUE(s.UnmarshalJSON("\"<a>\""));
  EXPECT_EQ(s.Load(), "<a>");
  EXPECT_FALSE(s.UnmarshalJSON("3"));
  EXPECT_EQ(s.Load(), "<a>");
}

TEST(SerialisationTest, Yaml) {
  Int64 n;
  ASSERT_TRUE(n.UnmarshalYAML(YAML::Load("17")));
  EXPECT_EQ(n.Load(), 17);
  EXPECT_FALSE(n.UnmarshalYAML(YAML::Load("abc")));
  EXPECT_EQ(n.Load(), 17);
  EXPECT_EQ(n.MarshalYAML().as<int64_t>(), 17);

  Bool b;
  ASSERT_TRUE(b.UnmarshalYAML(YAML::Load("true")));
  EXPECT_TRUE(b.Load());
  // A sequence is not a scalar, so the conversion to bool fails.
  EXPECT_FALSE(b.UnmarshalYAML(YAML::Load("[1]")));
  EXPECT_TRUE(b.Load());
}

TEST(IntegerTest, Operations) {
  Int64 n;
  EXPECT_EQ(n.Add(5), 5);
  EXPECT_EQ(n.Swap(12), 5);
  EXPECT_FALSE(n.CompareAndSwap(5, 1));
  // Stores 14. And with 6 then returns 14 and leaves 6, and Or with 1 returns 6 and leaves 7.
  EXPECT_TRUE(n.CompareAndSwap(12, 0b1110));
  EXPECT_EQ(n.And(0b0110), 0b1110);
  EXPECT_EQ(n.Or(0b0001), 0b0110);
  EXPECT_EQ(n.Load(), 0b0111);

  enum class Mode { kGlobal, kRule, kDirect };
  auto m = NewInt32Enum(Mode::kRule);
  EXPECT_EQ(m.Load(), Mode::kRule);
  m.Store(Mode::kDirect);
  EXPECT_EQ(m.Load(), Mode::kDirect);
}

}  // namespace
}  // namespace bk::atomic
