/*
 * Checks that insertion order survives updates, deletion, JSON and YAML. Most cases fill a map by
 * Set or one of the Unmarshal methods, then compare either the keys met on a walk from Oldest
 * through Next or the exact text written out. The error cases also pin the message wording.
 */
#include "engine/common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bk::orderedmap {
namespace {

using Json = nlohmann::json;
using M = OrderedMap<std::string, Json>;

// Takes a non-const map because Oldest hands out mutable pairs.
std::vector<std::string> Keys(M& m) {
  std::vector<std::string> out;
  for (auto* p = m.Oldest(); p != nullptr; p = p->Next()) out.push_back(p->Key);
  return out;
}

TEST(OrderedMapTest, SetKeepsFirstPlaceAndDeleteReappends) {
  M m;
  EXPECT_FALSE(m.Set("a", 1));
  m.Set("b", 2);
  m.Set("c", 3);
  // Replacing a value returns the old one and leaves the key first; only deleting and setting
  // again, as with b below, moves a key to the back.
  EXPECT_EQ(m.Set("a", 4), Json(1));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.MarshalJSON(), R"({"a":4,"b":2,"c":3})");
  EXPECT_EQ(m.Delete("b"), Json(2));
  EXPECT_FALSE(m.Delete("b"));
  m.Set("b", 5);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"a", "c", "b"}));
  YAML::Emitter e;
  e << YAML::Flow << m.MarshalYAML();
  EXPECT_STREQ(e.c_str(), "{a: 4, c: 3, b: 5}");
}

TEST(OrderedMapTest, WalkMayDeleteTheCurrentPair) {
  M m;
  for (auto k : {"x", "y", "z"}) m.Set(k, k);
  std::vector<std::string> seen;
  for (auto* p = m.Oldest(); p != nullptr;) {
    // The successor must be taken first, since Delete destroys the list node that p points to.
    auto* next = p->Next();
    seen.push_back(p->Key);
    // The argument refers into the pair being erased. That works because Delete reads the key only
    // for its lookup, before the erase.
    m.Delete(p->Key);
    p = next;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.Oldest(), nullptr);
}

TEST(OrderedMapTest, JsonRoundTripKeepsOrder) {
  M m;
  // The keys are deliberately not in alphabetical order, so a parse into a sorted object would
  // show up as a, m, z. Reading from a stream stops after the closing brace, which is why the
  // trailing word does no harm.
  ASSERT_TRUE(m.UnmarshalJSON(R"({"z": [1, "t"], "a": {"n": null}, "m": true} trailing)"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"z", "a", "m"}));
  std::string text = m.MarshalJSON();
  EXPECT_EQ(text, R"({"z":[1,"t"],"a":{"n":null},"m":true})");
  M back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(back.MarshalJSON(), text);
}

TEST(OrderedMapTest, JsonRepeatedKeyAndExistingPairs) {
  M m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"a": 1, "b": 0, "a": 2})"));
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Get("a"), Json(2));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"a", "b"}));

  M held;
  held.Set("x", 1);
  // x was held before the call, so it keeps the first place and takes 9, while q is appended
  // behind it.
  ASSERT_TRUE(held.UnmarshalJSON(R"({"q": 1, "x": 9})"));
  EXPECT_EQ(Keys(held), (std::vector<std::string>{"x", "q"}));
  EXPECT_EQ(held.Get("x"), Json(9));
}

TEST(OrderedMapTest, JsonErrors) {
  // Each of these is valid JSON, but the check on the first non-blank character refuses it before
  // the parser runs.
  for (const char* bad : {"[]", "null", "\"s\"", "3", "true"}) {
    M m;
    auto st = m.UnmarshalJSON(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "expect JSON object open with '{'") << bad;
  }
  M m;
  ASSERT_TRUE(m.UnmarshalJSON("{}"));
  EXPECT_EQ(m.MarshalJSON(), "{}");
  // This one passes the brace check and fails in the parser. The whole text is parsed before the
  // first Set, so malformed input leaves the map unchanged.
  EXPECT_FALSE(m.UnmarshalJSON("{\"a\": "));
  EXPECT_FALSE(m.UnmarshalJSON(""));
}

TEST(OrderedMapTest, JsonIsHtmlSafe) {
  M m;
  m.Set("k<", "a<b & c>d\u2028");
  EXPECT_EQ(m.MarshalJSON(), R"({"k\u003c":"a\u003cb \u0026 c\u003ed\u2028"})");
  // Bytes that are not UTF-8 are replaced rather than failing the write.
  OrderedMap<std::string, std::string> raw;
  raw.Set("k", "\xff");
  // The three expected bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(raw.MarshalJSON(), "{\"k\":\"\xef\xbf\xbd\"}");
}

TEST(OrderedMapTest, YamlRoundTripKeepsOrderAndRefusesNonMappings) {
  OrderedMap<std::string, YAML::Node> m;
  // A colon with no space after it is part of a plain YAML scalar, so geosite:cn is one key.
  ASSERT_TRUE(m.UnmarshalYAML(YAML::Load("geosite:cn: [114.114.114.114]\n+.google.com: 8.8.8.8\n'a': b\n")));
  std::vector<std::string> keys;
  for (auto* p = m.Oldest(); p != nullptr; p = p->Next()) keys.push_back(p->Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"geosite:cn", "+.google.com", "a"}));
  YAML::Emitter e;
  e << YAML::Flow << m.MarshalYAML();
  auto again = YAML::Load(e.c_str());
  OrderedMap<std::string, YAML::Node> back;
  ASSERT_TRUE(back.UnmarshalYAML(again));
  keys.clear();
  for (auto* p = back.Oldest(); p != nullptr; p = p->Next()) keys.push_back(p->Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"geosite:cn", "+.google.com", "a"}));

  auto seq = m.UnmarshalYAML(YAML::Load("[1, 2]"));
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().Message(), "pipeline must contain YAML mapping, has 2");
  auto scalar = m.UnmarshalYAML(YAML::Load("text"));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().Message(), "pipeline must contain YAML mapping, has 8");
}

TEST(OrderedMapTest, ListOfTextValues) {
  OrderedMap<std::string, std::vector<std::string>> m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"b": ["1", "2"], "a": []})"));
  EXPECT_EQ(m.MarshalJSON(), R"({"b":["1","2"],"a":[]})");
  // A number does not convert to a list of strings; the exception comes before Set is called, so c
  // is not added.
  EXPECT_FALSE(m.UnmarshalJSON(R"({"c": 5})"));
}

}  // namespace
}  // namespace bk::orderedmap
