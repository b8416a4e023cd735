/*
 * Checks sets of IP ranges from insertion through merging to the shortest prefix cover and the
 * binary form. Tests build a set from prefix texts, mostly through Make, which adds them and
 * merges once, and compare it as text through Prefixes, which walks the cover. The binary tests
 * write a set to bytes, check the exact layout, and read it back through a span that the reader
 * consumes. Bad prefixes and bad payloads are matched by their error messages.
 */
#include "engine/component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

namespace bk::component::cidr {
namespace {

// A text that does not parse records a non-fatal failure and yields a default address, so the rest
// of the test still runs.
net::IpAddr Ip(std::string_view s) {
  auto r = net::IpAddr::Parse(s);
  EXPECT_TRUE(r) << s;
  return r ? *r : net::IpAddr();
}

// Merges once after the last add, so callers see ranges that are already sorted and joined.
IpCidrSet Make(std::initializer_list<std::string_view> prefixes) {
  IpCidrSet s;
  for (auto p : prefixes) EXPECT_TRUE(s.AddIpCidrForString(p)) << p;
  EXPECT_TRUE(s.Merge());
  return s;
}

std::vector<std::string> Prefixes(const IpCidrSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

// The loop variable is unsigned because a plain char may be signed, and a byte such as 0xff would
// then print as a negative number.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Borrows the string's storage, so s must outlive the span and keep its size.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(IpCidrSet, MergesTouchingAndOverlappingRanges) {
  auto s = Make({"10.128.0.0/9", "10.0.0.0/9"});
  ASSERT_EQ(s.Size(), 1u);
  EXPECT_EQ(Prefixes(s), (std::vector<std::string>{"10.0.0.0/8"}));
  auto t = Make({"1.2.3.4/24", "1.2.3.128/25", "::/0", "2001:db8::/32"});
  auto r = t.Ranges();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].from.String(), "1.2.3.0");
  EXPECT_EQ(r[0].to.String(), "1.2.3.255");
  EXPECT_EQ(Prefixes(t), (std::vector<std::string>{"1.2.3.0/24", "::/0"}));
}

TEST(IpCidrSet, ForeachGivesShortestCover) {
  IpCidrSet s;
  // 10.0.0.1 .. 10.0.0.6 is not a prefix.
  ASSERT_TRUE(s.AddIpCidrForString("10.0.0.1/32"));
  // After merging, .1 to .6 is one range. The cover still cannot use a /30 for .2 to .5, because a
  // /30 must start at a multiple of four.
  ASSERT_TRUE(s.AddIpCidrForString("10.0.0.2/31"));
  ASSERT_TRUE(s.AddIpCidrForString("10.0.0.4/31"));
  ASSERT_TRUE(s.AddIpCidrForString("10.0.0.6/32"));
  // The last IPv4 address has no successor, so the walk must end here without stepping past it.
  ASSERT_TRUE(s.AddIpCidrForString("255.255.255.255/32"));
  ASSERT_TRUE(s.Merge());
  EXPECT_EQ(Prefixes(s), (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32",
                                                   "255.255.255.255/32"}));
}

TEST(IpCidrSet, FamiliesStayApart) {
  auto v4 = Make({"10.0.0.0/8"});
  EXPECT_TRUE(v4.IsContain(Ip("10.0.0.1")));
  // An IPv4-mapped address counts as IPv6 until Unmap is called, so callers must unmap before
  // asking an IPv4 set.
  EXPECT_FALSE(v4.IsContain(Ip("::ffff:10.0.0.1")));
  EXPECT_TRUE(v4.IsContain(Ip("::ffff:10.0.0.1").Unmap()));
  EXPECT_FALSE(v4.IsContain(Ip("11.0.0.0")));
  EXPECT_FALSE(v4.IsContain(Ip("9.255.255.255")));
  auto v6 = Make({"::/0"});
  EXPECT_FALSE(v6.IsContain(Ip("1.1.1.1")));
  auto ll = Make({"fe80::/10"});
  EXPECT_TRUE(ll.IsContain(Ip("fe80::1%eth0")));
  IpCidrSet empty;
  EXPECT_FALSE(empty.MatchIp(Ip("1.1.1.1")));
}

TEST(IpCidrSet, AddErrors) {
  IpCidrSet s;
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.1"));
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0/33"));
  EXPECT_FALSE(s.AddIpCidrForString("fe80::%eth0/64"));
  // A Prefix filled in by hand skips Parse, so AddIpCidr has to check validity itself. The message
  // ends with the text that String gives for an invalid prefix.
  auto bad = s.AddIpCidr(Prefix{Ip("10.0.0.0"), 40});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "not valid ipcidr range: invalid Prefix");
  EXPECT_EQ(s.Size(), 0u);
}

TEST(IpCidrSet, ExamplePayloadIsByteExactAndRoundTrips) {
  auto s = Make({"192.168.0.0/16", "10.0.0.0/8"});
  std::string bin;
  s.WriteBin(bin);
  // One version byte, an 8-byte count and two ranges of two 16-byte addresses: 1 + 8 + 2 * 32 =
  // 73.
  EXPECT_EQ(bin.size(), 73u);
  EXPECT_EQ(Hex(bin),
            "01"
            "0000000000000002"
            "00000000000000000000ffff0a000000"
            "00000000000000000000ffff0affffff"
            "00000000000000000000ffffc0a80000"
            "00000000000000000000ffffc0a8ffff");
  auto mixed = Make({"10.0.0.0/8", "2001:db8::/32", "fe80::/10"});
  std::string bin2;
  mixed.WriteBin(bin2);
  auto in = Span(bin2);
  auto back = ReadIpCidrSet(in);
  ASSERT_TRUE(back) << back.error().Message();
  // The reader advances the caller's span, so an empty one proves that the whole payload was used.
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(Prefixes(**back), Prefixes(mixed));
  EXPECT_TRUE((*back)->IsContain(Ip("2001:db8::5")));
  EXPECT_TRUE((*back)->IsContain(Ip("10.9.9.9")));
}

TEST(ReadIpCidrSet, RefusesBadPayloads) {
  auto addr = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  const std::string v4a = addr("00000000000000000000ffff0a000000");
  const std::string v4b = addr("00000000000000000000ffff0affffff");
  const std::string v6 = addr("20010db8000000000000000000000000");
  auto count = [](std::uint64_t n) {
    std::string out;
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    return out;
  };
  // Input that ends between two addresses gives "EOF", while input that ends inside one gives
  // "unexpected EOF". In the overlapping case the second range starts on the last address of the
  // first, so sharing a single address is enough to be refused.
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"version 0", "\x00" + count(1) + v4a + v4b, "version is invalid"},
      {"count 0", "\x01" + count(0), "length is invalid"},
      {"cut inside range", "\x01" + count(1) + v4a, "EOF"},
      {"cut inside address", "\x01" + count(1) + v4a + v4b.substr(0, 3), "unexpected EOF"},
      {"count beyond input", "\x01" + count(1000000) + v4a + v4b, "EOF"},
      {"reversed", "\x01" + count(1) + v4b + v4a, "range is reversed"},
      {"mixed", "\x01" + count(1) + v4a + v6, "range mixes IPv4 and IPv6"},
      {"unsorted", "\x01" + count(2) + v6 + v6 + v4a + v4b, "ranges are out of order"},
      {"overlapping", "\x01" + count(2) + v4a + v4b + v4b + v4b, "ranges are out of order"},
  };
  for (auto& c : cases) {
    // A "\x00" literal adds nothing to a std::string, since it ends at its first character, so the
    // leading byte is written here.
    c.bytes[0] = c.name == "version 0" ? '\0' : '\x01';
    auto in = Span(c.bytes);
    auto r = ReadIpCidrSet(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace bk::component::cidr
