/*
 * Checks the compact domain set from pattern to bytes and back. Patterns go into a
 * DomainSetBuilder, Build turns them into a set, and the set is queried with Has, listed with
 * Foreach, or written with WriteBin and read again by ReadDomainSetBin. Some tests pin exact
 * bytes, so a change of key order or layout shows up here even when lookups still agree. The last
 * two tests hand the reader broken payloads and expect an error for each.
 */
#include "engine/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace bk::component::trie {
namespace {

DomainSetPtr Make(std::initializer_list<std::string_view> patterns) {
  DomainSetBuilder b;
  // EXPECT rather than ASSERT, so a refused pattern marks the test failed but the set is still
  // built from the others.
  for (auto p : patterns) EXPECT_TRUE(b.Insert(p)) << p;
  return b.Build();
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up non-negative, so 0xff prints as two
  // digits.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DomainSetBuilder, StoredTexts) {
  DomainSetBuilder b;
  ASSERT_TRUE(b.Insert("+.example.com"));
  ASSERT_TRUE(b.Insert(".x.com"));
  ASSERT_TRUE(b.Insert("*.y.com"));
  // Keys are the patterns reversed, in sorted order. "+." stores two keys, the domain itself and
  // the form ending in "+", while a leading dot stores only the second.
  EXPECT_EQ(b.keys(), (std::vector<std::string>{"moc.elpmaxe", "moc.elpmaxe.+", "moc.x.+", "moc.y.*"}));
  EXPECT_FALSE(b.Insert("a..b"));
  EXPECT_EQ(b.keys().size(), 4u);
}

TEST(DomainSet, EmptyBuilderGivesNoSet) {
  DomainSetBuilder b;
  EXPECT_EQ(b.Build(), nullptr);
  EXPECT_FALSE(SetHas(nullptr, "example.com"));
}

TEST(DomainSet, ExamplePayloadIsByteExact) {
  auto set = Make({"a.b", "+.c"});
  ASSERT_TRUE(set);
  // The keys are "b.a", "c" and "c.+". Edge labels are listed level by level: b and c from the
  // root, a dot below each, then a and +.
  EXPECT_EQ(std::string(set->labels().begin(), set->labels().end()), "bc..a+");
  // Each node writes a 0 bit per edge and then a 1, lowest bit first. The root gives 001, the next
  // four nodes 01 each and the two last nodes 1 each, which sets bits 2, 4, 6, 8, 10, 11 and 12.
  EXPECT_EQ(set->labelBitmap(), (std::vector<std::uint64_t>{0x1d54}));
  // Keys end at nodes 2 ("c"), 5 ("b.a") and 6 ("c.+"), so 0x04 + 0x20 + 0x40 = 0x64.
  EXPECT_EQ(set->leaves(), (std::vector<std::uint64_t>{0x64}));
  std::string bin;
  set->WriteBin(bin);
  // One version byte, three 8-byte counts, one 8-byte word each for leaves and bitmap, and six
  // label bytes: 1 + 24 + 16 + 6 = 47.
  EXPECT_EQ(bin.size(), 47u);
  EXPECT_EQ(Hex(bin),
            "01" "0000000000000001" "0000000000000064" "0000000000000001" "0000000000001d54" "0000000000000006" +
                Hex("bc..a+"));
  for (auto name : {"a.b", "A.B", "c", "x.c", "y.x.c"}) EXPECT_TRUE(set->Has(name)) << name;
  for (auto name : {"b", "x.b", ".c", ""}) EXPECT_FALSE(set->Has(name)) << name;
}

TEST(DomainSet, WildcardForms) {
  // The no lists hold the near misses: "badexample.com" shares the ending but not a label
  // boundary, and two labels where "*" stands for one.
  struct Case {
    std::string_view pattern;
    std::vector<std::string_view> yes, no;
  } cases[] = {
      {"+.example.com", {"example.com", "b.example.com", "a.b.example.com"}, {"badexample.com", "com"}},
      {".example.com", {"b.example.com"}, {"example.com"}},
      {"*.example.com", {"a.example.com"}, {"example.com", "a.b.example.com"}},
      {"w.*.com", {"w.x.com"}, {"w.x.y.com"}},
      {"example.com", {"EXAMPLE.COM"}, {"a.example.com"}},
      {"äö.пример", {"ÄÖ.ПРИМЕР", "äö.пример"}, {"ao.пример"}},
  };
  for (const auto& c : cases) {
    auto set = Make({c.pattern});
    for (auto n : c.yes) EXPECT_TRUE(set->Has(n)) << c.pattern << " " << n;
    for (auto n : c.no) EXPECT_FALSE(set->Has(n)) << c.pattern << " " << n;
  }
}

TEST(DomainSet, BacktracksWhenNameEndsInsideLongerKey) {
  // Reversed, the keys are "moc.*" and "moc.a.x". Looking up "a.com" first follows the literal a,
  // which ends on a node without a key, so the walk has to return and try the star.
  auto set = Make({"*.com", "x.a.com"});
  EXPECT_TRUE(set->Has("a.com"));
  EXPECT_TRUE(set->Has("x.a.com"));
  EXPECT_FALSE(set->Has("y.a.com"));
}

TEST(DomainSet, SameBytesWhateverTheOrderAndDuplicates) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back(fmt::format("h{}.d{}.test", i, i % 17));
  names.push_back("+.plus.test");
  names.push_back("*.star.test");
  std::string first;
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    DomainSetBuilder b;
    for (const auto& n : names) ASSERT_TRUE(b.Insert(n));
    // Inserts one name twice; the duplicate must leave no trace in the bytes. After a shuffle
    // index 5 holds another name, so the repeated one varies by round.
    ASSERT_TRUE(b.Insert(names[5]));
    std::string bin;
    b.Build()->WriteBin(bin);
    if (round == 0) first = bin;
    EXPECT_EQ(bin, first);
    std::shuffle(names.begin(), names.end(), rng);
  }
}

TEST(DomainSet, RoundTripAnswersAlike) {
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back(fmt::format("n{}.z{}.example", i * 7, i % 23));
  DomainSetBuilder b;
  for (const auto& n : names) ASSERT_TRUE(b.Insert(n));
  ASSERT_TRUE(b.Insert("+.wild.example"));
  auto set = b.Build();
  std::string bin;
  set->WriteBin(bin);
  // Trailing bytes show that the reader moves the span past its own payload and leaves the rest to
  // the caller.
  bin += "tail";
  auto in = Span(bin);
  auto back = ReadDomainSetBin(in);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(in.size(), 4u);  // the reader stops at the end of the payload
  for (const auto& n : names) EXPECT_TRUE((*back)->Has(n)) << n;
  EXPECT_TRUE((*back)->Has("q.wild.example"));
  // Host numbers are multiples of 7, so n1 was not inserted.
  EXPECT_FALSE((*back)->Has("n1.z1.example"));
  std::string again;
  (*back)->WriteBin(again);
  EXPECT_EQ(again + "tail", bin);
}

TEST(DomainSet, ForeachGivesDomainForms) {
  auto set = Make({"+.a.com", "*.b.com", "c.com"});
  std::vector<std::string> seen;
  set->Foreach([&](const std::string& d) {
    seen.push_back(d);
    return true;
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"*.b.com", ".a.com", "a.com", "c.com"}));
  int calls = 0;
  // Returning false stops the listing: the second call does so, though four entries exist.
  set->Foreach([&](const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(ReadDomainSetBin, RefusesBadPayloads) {
  std::string good;
  Make({"a.b", "+.c"})->WriteBin(good);
  // Offsets into good: version at 0, leaf count at 1, leaves at 9, bitmap count at 17, bitmap at
  // 25, label count at 33, labels at 41. Cutting at 33 therefore drops the label count and the
  // labels, and cutting at 30 ends inside the bitmap word.
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "EOF"},
      {"version 2", "\x02" + good.substr(1), "version is invalid"},
      {"labels count 0", good.substr(0, 33) + std::string(8, '\0'), "length is invalid"},
      {"negative count", std::string("\x01") + std::string(8, '\xff'), "length is invalid"},
      {"cut inside bitmap", good.substr(0, 30), "unexpected EOF"},
      {"huge count", std::string("\x01\x00\x00\x00\x10\x00\x00\x00\x00", 9) + std::string(16, '\0'), "unexpected EOF"},
      // Two label bytes where the bitmap describes six edges.
      {"labels shorter than bitmap", good.substr(0, 33) + std::string("\0\0\0\0\0\0\0\x02" "bc", 10),
       "domain set is malformed"},
  };
  for (const auto& c : cases) {
    auto in = Span(c.bytes);
    auto r = ReadDomainSetBin(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

TEST(ReadDomainSetBin, RefusesBackwardEdges) {
  // Node 0 has no edge and node 1 owns edge 0, which leads to node 1
  // itself: counts agree, but a walk could loop.
  std::string bin("\x01", 1);
  // Appends a 64-bit value with the highest byte first, the order the payload uses.
  auto put = [&](std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) bin.push_back(static_cast<char>((v >> s) & 0xff));
  };
  put(1);
  put(0x2);
  put(1);
  put(0b1101);  // node0: "1", node1: "0 1", node2: "1"
  put(1);
  bin += "a";
  auto in = Span(bin);
  auto r = ReadDomainSetBin(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "domain set is malformed");
}

}  // namespace
}  // namespace bk::component::trie
