/*
 * Tests the single matchers, the keyword automaton, the combined group and its two hash functions.
 * The group and automaton tests follow the required order of adding patterns, calling Build, then
 * matching. Names that must fail are mostly near misses of names that must match.
 */
#include "engine/component/geodata/strmatcher/mph_matcher.h"
#include "engine/component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

namespace bk::component::geodata::strmatcher {
namespace {

TEST(Matchers, SingleKinds) {
  struct Case {
    Type type;
    // The text field is the expected String() result, prefix included.
    std::string pattern, text;
    std::vector<std::string> yes, no;
  } cases[] = {
      {Type::Full, "example.com", "full:example.com", {"example.com"}, {"a.example.com", "Example.com"}},
      {Type::Substr, "oo", "keyword:oo", {"goo.gl", "oo"}, {"o.o"}},
      {Type::Domain, "example.com", "domain:example.com", {"example.com", "a.example.com"}, {"aexample.com", "com"}},
      {Type::Regex, "^a+\\.test$", "regexp:^a+\\.test$", {"aa.test"}, {"b.aa.test", "AA.test"}},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->String(), c.text);
    for (const auto& y : c.yes) EXPECT_TRUE((*m)->Match(y)) << c.text << " " << y;
    for (const auto& n : c.no) EXPECT_FALSE((*m)->Match(n)) << c.text << " " << n;
  }
  EXPECT_FALSE(New(Type::Regex, "(unclosed"));
}

TEST(ACAutomaton, KeywordsAnywhereCaseless) {
  ACAutomaton ac;
  ASSERT_TRUE(ac.Add("oo"));
  ASSERT_TRUE(ac.Add("ads"));
  ASSERT_TRUE(ac.Add("hers"));
  // The keyword holds bytes above 126 and is refused, yet the automaton stays usable for the
  // others.
  EXPECT_FALSE(ac.Add("caf\xc3\xa9"));
  ac.Build();
  for (auto yes : {"goo.gl", "myads.test", "ADS.test", "ushers.test", "x.hers"}) EXPECT_TRUE(ac.Match(yes)) << yes;
  for (auto no : {"o.o", "ad.s", "her.s", "", "\xff\xfe"}) EXPECT_FALSE(ac.Match(no)) << no;
}

TEST(MphMatcherGroup, ExactDomainKeywordRegex) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("Example.COM", Type::Domain));
  ASSERT_TRUE(g.AddPattern("a.test", Type::Full));
  ASSERT_TRUE(g.AddPattern("ads", Type::Substr));
  ASSERT_TRUE(g.AddPattern("caf\xc3\xa9", Type::Substr));
  ASSERT_TRUE(g.AddPattern("^re[0-9]+\\.", Type::Regex));
  EXPECT_FALSE(g.AddPattern("(bad", Type::Regex));
  g.Build();
  for (auto yes : {"example.com", "a.example.com", "a.test", "x-ads.net", "re12.net", "www.caf\xc3\xa9.fr"}) {
    EXPECT_EQ(g.Match(yes), std::vector<std::uint32_t>{1}) << yes;
  }
  // "b.a.test" fails because a Full pattern stores no key with a leading dot.
  for (auto no : {"aexample.com", "b.a.test", "test", "re.net", ""}) EXPECT_TRUE(g.Match(no).empty()) << no;
}

TEST(MphMatcherGroup, OnlyKeywordsStillAnswersExact) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("oo", Type::Substr));
  g.Build();
  // Build adds this key when no exact or domain pattern was given.
  EXPECT_FALSE(g.Match("empty___").empty());  // the placeholder key
  EXPECT_TRUE(g.Match("a.b").empty());
  EXPECT_FALSE(g.Match("goo.gl").empty());
}

TEST(MphMatcherGroup, ManyKeysEachFoundAfterSeedSearch) {
  MphMatcherGroup g;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(g.AddPattern(fmt::format("host{}.d{}.test", i, i % 7), Type::Full));
  g.Build();
  // A seed above 0 proves that some bucket collided and had to be tried again, so the search
  // itself is exercised.
  bool higher_seed = false;
  for (auto s : g.level0()) higher_seed |= s > 0;
  EXPECT_TRUE(higher_seed);
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(g.Match(fmt::format("host{}.d{}.test", i, i % 7)).empty()) << i;
  // These pair a known host with the wrong number, such as "host0.d1.test", so they reach occupied
  // or empty slots and must fail the text comparison.
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(g.Match(fmt::format("host{}.d{}.test", i, (i + 1) % 7)).empty()) << i;
}

// "ab" hashes as 'b' times the prime plus 'a', which pins the last-to-first order. The lengths sit
// at the branch limits; 33 and 100 run the 32-byte loop and leave 1 and 4 bytes.
TEST(Hashes, RollingAndSeeded) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  EXPECT_EQ(RollingHash("ab"), 98u * kPrimeRK + 97u);
  // Every length branch gives a spread over seeds.
  for (std::size_t n : {0u, 1u, 3u, 4u, 8u, 9u, 16u, 17u, 32u, 33u, 100u}) {
    std::string s(n, 'x');
    EXPECT_NE(memhashFallback(s, 0), memhashFallback(s, 1)) << n;
  }
}

}  // namespace
}  // namespace bk::component::geodata::strmatcher
