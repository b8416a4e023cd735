/*
 * Tests parsing, printing, membership and walking of integer ranges, mostly with 16-bit values.
 * Narrow types are used on purpose, as they make it cheap to reach the largest value and the
 * reduction of numbers that are too big.
 */
#include "engine/common/utils/ranges.h"

#include <gtest/gtest.h>

namespace bk::utils {
namespace {

TEST(IntRanges, ParseTable) {
  struct Case {
    std::string in;
    std::string want;  // String() of the result, or the error text
    bool ok;
  };
  // An empty piece is skipped, so "," yields no ranges and prints "*", but the blank piece in "80/
  // /443" counts as 0. "-5" splits into "" and "5" and fails on the empty half. 70000 is stored as
  // 70000 - 65536 = 4464. Error texts quote the trimmed piece, not the whole input.
  const Case cases[] = {
      {"", "*", true},
      {"   ", "*", true},
      {"*", "*", true},
      {" * ", "*", true},
      {",", "*", true},
      {"/", "*", true},
      {"80, 443", "80/443", true},
      {"[1000-2000]", "1000-2000", true},
      {"2000-1000", "1000-2000", true},
      {"80 - 90", "80-90", true},
      {"80/ /443", "80/0/443", true},
      {"80,443/8000-8999", "80/443/8000-8999", true},
      {"1-2-3", "invalid range: 1-2-3", false},
      {"-5", "invalid range: -5", false},
      {"80/ 1-2-3 /443", "invalid range: 1-2-3", false},
      {"abc", "invalid range: abc", false},
      {"+5", "invalid range: +5", false},
      {"0x10", "invalid range: 0x10", false},
      {"5-", "invalid range: 5-", false},
      {"70000", "4464", true},  // reduced to 16 bits
      {"99999999999999999999", "invalid range: 99999999999999999999", false},
  };
  for (const auto& c : cases) {
    const auto r = NewUnsignedRanges<uint16_t>(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->String(), c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
}

TEST(IntRanges, PieceLimitCountsEmptyPieces) {
  std::string s = "1";
  for (int i = 2; i <= 28; ++i) s += "/" + std::to_string(i);
  const auto ok = NewUnsignedRanges<uint16_t>(s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Ranges().size(), 28u);

  // Pieces are counted before empty ones are dropped, so a trailing slash is enough to pass the
  // limit of 28.
  const auto too_many = NewUnsignedRanges<uint16_t>(s + "/");  // the 29th piece is empty
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  // Callers can recognise this error by its cause, whatever the message says.
  EXPECT_TRUE(too_many.error().Is(ErrIntRanges()));

  // The list form has no limit.
  std::vector<std::string> list;
  for (int i = 0; i < 40; ++i) list.push_back(std::to_string(i));
  // The empty text is skipped, so 41 entries give 40 ranges.
  list.push_back("");
  const auto from_list = NewUnsignedRangesFromList<uint16_t>(list);
  ASSERT_TRUE(from_list);
  EXPECT_EQ(from_list->Ranges().size(), 40u);
}

TEST(IntRanges, CheckAndString) {
  // Equal bounds print as one number, so "80-80" comes back as "80".
  const auto r = NewUnsignedRanges<uint16_t>("80-80, 443-8443");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(), "80/443-8443");
  EXPECT_TRUE(r->Check(443));
  EXPECT_TRUE(r->Check(8443));
  EXPECT_TRUE(r->Check(80));
  EXPECT_FALSE(r->Check(81));
  EXPECT_FALSE(r->Check(8444));
  const IntRanges<uint16_t> any;
  EXPECT_TRUE(any.Check(0));
  EXPECT_TRUE(any.Check(65535));
}

TEST(IntRanges, RangeVisitsInOrderAndStops) {
  // Ranges are walked as written, not sorted. The first one ends at the type's largest value,
  // where a loop testing v <= End() would wrap to 0 and go on.
  const auto r = NewUnsignedRanges<uint16_t>("65533-65535/1-2");
  ASSERT_TRUE(r);
  std::vector<uint16_t> seen;
  r->Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65533, 65534, 65535, 1, 2}));

  seen.clear();
  r->Range([&](uint16_t v) {
    seen.push_back(v);
    // Returning false ends the whole walk, not just the current range, so 1 and 2 are not visited.
    return v != 65534;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65533, 65534}));

  const auto full8 = NewUnsignedRanges<uint8_t>("0-255");
  ASSERT_TRUE(full8);
  int count = 0;
  // The cap of 1000 turns a walk that wraps around into a wrong count instead of an endless loop.
  full8->Range([&](uint8_t) { return ++count < 1000; });
  EXPECT_EQ(count, 256);
}

TEST(Range, BoundsAndWidths) {
  const auto r = NewRange<uint32_t>(90, 80);
  EXPECT_EQ(r.Start(), 80u);
  EXPECT_EQ(r.End(), 90u);
  EXPECT_TRUE(r.Contains(80));
  // 80 is the start and 90 the end after ordering, so each half-open check drops one of them.
  EXPECT_FALSE(r.LeftContains(80));
  EXPECT_TRUE(r.LeftContains(90));
  EXPECT_FALSE(r.RightContains(90));
  EXPECT_EQ(NewRange<uint32_t>(7, 7).String(), "7");

  // Covers the largest 64-bit value, blanks inside the brackets and bounds given in falling order.
  const auto big = NewUnsignedRange<uint64_t>("[18446744073709551615 - 5]");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->String(), "5-18446744073709551615");
  // A blank single piece reads as 0-0, whereas a blank list text gives no ranges at all.
  const auto blank = NewUnsignedRange<uint64_t>("   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, NewRange<uint64_t>(0, 0));
  // 300 is reduced to 8 bits: 300 - 256 = 44.
  EXPECT_EQ(NewUnsignedRanges<uint8_t>("300")->String(), "44");
  EXPECT_EQ(NewUnsignedRanges<uint32_t>("1000-2000/0")->String(), "1000-2000/0");
}

}  // namespace
}  // namespace bk::utils
