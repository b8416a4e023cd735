/*
 * Tests the splitting of domain texts into labels and the pattern trie built on it.
 * ValidAndSplitDomain is checked for its lower-cased labels and for the exact text of each
 * refusal. The DomainTrie tests insert patterns with integer values and look names up through the
 * fixture's Find, so the number that comes back tells which pattern won. Some call Optimize before
 * searching and some don't, and lookups are expected to work either way.
 */
#include "engine/component/trie/domain.h"

#include <gtest/gtest.h>

namespace bk::component::trie {
namespace {

TEST(ValidAndSplitDomain, LowerCasesAndSplits) {
  auto labels = ValidAndSplitDomain("A.Example.COM");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::vector<std::string>{"a", "example", "com"}));
  auto leading = ValidAndSplitDomain(".x.com");
  ASSERT_TRUE(leading);
  // A leading dot is kept as an empty first label, which is the one place an empty label is
  // accepted; "a..b" is refused below.
  EXPECT_EQ(leading->front(), "");
  auto unicode = ValidAndSplitDomain("ÄÖ.Пример");
  ASSERT_TRUE(unicode);
  EXPECT_EQ(*unicode, (std::vector<std::string>{"äö", "пример"}));
}

TEST(ValidAndSplitDomain, RejectsWithReasons) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"", R"(invalid domain "": domain is empty)"},
      {"example.com.", R"(invalid domain "example.com.": trailing dot is not allowed)"},
      {" example.com", R"(invalid domain " example.com": leading whitespace is not allowed)"},
      {"example.com\u3000", "invalid domain \"example.com\\u3000\": trailing whitespace is not allowed"},
      {"a..b", R"(invalid domain "a..b": label 2 is empty)"},
      {"+", R"(invalid domain "+": "+" wildcard must be followed by another label)"},
      {"a.+.com", R"(invalid domain "a.+.com": "+" wildcard is only allowed in the first label)"},
      {"x+.com", R"(invalid domain "x+.com": "+" wildcard must occupy the entire label 1)"},
      {"ab*.com", R"(invalid domain "ab*.com": "*" wildcard must occupy the entire label 1)"},
  };
  for (const auto& c : cases) {
    auto r = ValidAndSplitDomain(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
    // Besides its own text, each refusal must be recognisable as the shared ErrInvalidDomain.
    EXPECT_TRUE(r.error().Is(ErrInvalidDomain()));
  }
}

class DomainTrieTest : public ::testing::Test {
 protected:
  // Copies the value out of the node, and turns a null result into nullopt so that a miss can't be
  // mistaken for a stored 0.
  std::optional<int> Find(std::string_view name) const {
    const Node<int>* n = trie_.Search(name);
    if (n == nullptr) return std::nullopt;
    return n->data;
  }
  DomainTrie<int> trie_;
};

TEST_F(DomainTrieTest, PlusCoversDomainAndEverythingBelow) {
  ASSERT_TRUE(trie_.Insert("+.example.com", 1));
  trie_.Optimize();
  EXPECT_EQ(Find("example.com"), 1);
  EXPECT_EQ(Find("a.example.com"), 1);
  EXPECT_EQ(Find("a.b.example.com"), 1);
  EXPECT_EQ(Find("badexample.com"), std::nullopt);
}

TEST_F(DomainTrieTest, LeadingDotExcludesTheDomainItself) {
  ASSERT_TRUE(trie_.Insert(".example.com", 1));
  EXPECT_EQ(Find("example.com"), std::nullopt);
  EXPECT_EQ(Find("a.example.com"), 1);
  // A search text in the leading-dot form finds nothing.
  EXPECT_EQ(Find(".example.com"), std::nullopt);
}

TEST_F(DomainTrieTest, StarMatchesOneLabel) {
  ASSERT_TRUE(trie_.Insert("*", 1));
  ASSERT_TRUE(trie_.Insert("w.*.com", 2));
  EXPECT_EQ(Find("localhost"), 1);
  EXPECT_EQ(Find("a.b"), std::nullopt);
  EXPECT_EQ(Find("w.x.com"), 2);
  EXPECT_EQ(Find("w.x.y.com"), std::nullopt);
}

// The three patterns overlap on purpose. "b.example.com" fits both the star and the dot and must
// give 2; "y.x.example.com" has two labels in front, too many for the star, and falls through to
// 3.
TEST_F(DomainTrieTest, PriorityExactThenStarThenDot) {
  ASSERT_TRUE(trie_.Insert("a.example.com", 1));
  ASSERT_TRUE(trie_.Insert("*.example.com", 2));
  ASSERT_TRUE(trie_.Insert(".example.com", 3));
  trie_.Optimize();
  EXPECT_EQ(Find("a.example.com"), 1);
  EXPECT_EQ(Find("b.example.com"), 2);
  EXPECT_EQ(Find("y.x.example.com"), 3);
  EXPECT_EQ(Find("example.com"), std::nullopt);
}

TEST_F(DomainTrieTest, CaseAndReplacementAndErrors) {
  ASSERT_TRUE(trie_.Insert("EXAMPLE.com", 1));
  // Same key once lower-cased, so the second insert replaces the value 1 with 2.
  ASSERT_TRUE(trie_.Insert("example.com", 2));
  EXPECT_EQ(Find("Example.Com"), 2);
  EXPECT_FALSE(trie_.Insert("a.+.com", 3));
  EXPECT_FALSE(trie_.Insert("example.com.", 3));
  // A search text that fails validation, here by its trailing dot, is a plain miss.
  EXPECT_EQ(Find("not a domain."), std::nullopt);
}

TEST_F(DomainTrieTest, OptimizeKeepsEveryEntry) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(trie_.Insert(fmt::format("h{}.s{}.test", i, i % 3), i));
  trie_.Optimize();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Find(fmt::format("h{}.s{}.test", i, i % 3)), i);
  // h1 was stored under s1 only, since 1 % 3 is 1, so a hit here would mean children were mixed
  // up.
  EXPECT_EQ(Find("h1.s2.test"), std::nullopt);
}

}  // namespace
}  // namespace bk::component::trie
