/*
 * Pins the KRS format from both sides. Hand-written hex files are compared with what ConvertToKrs
 * produces and are also fed to RulesKrsParse, so a change made to writer and reader alike still
 * shows up. Further tests convert text to KRS and back, damage single header fields by byte
 * offset, cut files short and lower the size limit. The helpers wrap compression, hex and
 * conversion so that each test can work on uncompressed bytes.
 */
#include "engine/rules/provider/krs.h"

#include <gtest/gtest.h>
#include <zstd.h>

namespace bk::rules::provider {
namespace {

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The loop variable is unsigned so that bytes from 0x80 up print as two digits rather than as
// negative numbers.
std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Stepping back one and then letting the loop add two moves a single character on, so spaces
      // may separate groups of digits. At index 0 the unsigned wrap-around still lands on 1.
      --i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Zstd(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

// Handles outputs up to 1 MiB. A failure is recorded by the expectation and gives an empty string,
// so the caller's comparison fails too.
std::string Decompress(const std::string& z) {
  std::string out(1 << 20, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), z.data(), z.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

std::string Convert(const std::string& content, RuleBehavior b, RuleFormat f) {
  std::string out;
  auto st = ConvertToKrs(Bytes(content), b, f, out);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  return out;
}

// Feeds a KRS file back through ConvertToKrs and splits the text. The loop steps past each
// newline, so it relies on the last line ending in one, as ConvertToKrs writes it.
std::vector<std::string> Dump(const std::string& krs, RuleBehavior b) {
  std::string text = Convert(krs, b, RuleFormat::KrsRule);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

// Header: "KRS", version 1, behaviour, count, extra length 0.
constexpr std::string_view kDomainOne =
    "4b525301 00 0000000000000001 0000000000000000 "
    // payload: version, leaves (node 1), label bitmap 0b110, labels "a"
    "01 0000000000000001 0000000000000002 0000000000000001 0000000000000006 0000000000000001 61";

constexpr std::string_view kCidrMerged =
    "4b525301 01 0000000000000002 0000000000000000 "
    "01 0000000000000001 "
    "00000000000000000000ffff0a000000 00000000000000000000ffff0a0000ff";

TEST(Krs, GoldenBytes) {
  // Compares decompressed bytes, because the compressed form may differ between zstd releases and
  // levels while the content stays the same.
  EXPECT_EQ(Hex(Decompress(Convert("a\n", RuleBehavior::Domain, RuleFormat::TextRule))),
            Hex(Unhex(kDomainOne)));
  EXPECT_EQ(Hex(Decompress(Convert("10.0.0.0/24\n10.0.0.128/25\n", RuleBehavior::IPCIDR, RuleFormat::TextRule))),
            Hex(Unhex(kCidrMerged)));
}

TEST(Krs, ReadsGoldenFiles) {
  auto d = RulesKrsParse(Bytes(Zstd(Unhex(kDomainOne))), std::make_shared<DomainStrategy>());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ((*d)->Count(), 1);
  constant::Metadata m;
  m.Host = "a";
  EXPECT_TRUE((*d)->Match(m, {}));
  m.Host = "b";
  EXPECT_FALSE((*d)->Match(m, {}));

  auto c = RulesKrsParse(Bytes(Zstd(Unhex(kCidrMerged))), std::make_shared<IpcidrStrategy>());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Count(), 2);
  constant::Metadata ip;
  ip.DstIP = *net::IpAddr::Parse("10.0.0.200");
  EXPECT_TRUE((*c)->Match(ip, {}));
  ip.DstIP = *net::IpAddr::Parse("10.0.1.0");
  EXPECT_FALSE((*c)->Match(ip, {}));
}

TEST(Krs, RoundTripsAndDumps) {
  EXPECT_EQ(Dump(Convert("+.example.com\n", RuleBehavior::Domain, RuleFormat::TextRule), RuleBehavior::Domain),
            std::vector<std::string>{"+.example.com"});
  // The plain and the dotted name together dump as the single "+." form, the same text as the case
  // above.
  EXPECT_EQ(Dump(Convert("example.com\n.example.com\n", RuleBehavior::Domain, RuleFormat::TextRule),
                 RuleBehavior::Domain),
            std::vector<std::string>{"+.example.com"});
  // Output is ordered by full text, not input order: "*" sorts before ".", and both before
  // letters.
  EXPECT_EQ(Dump(Convert("payload:\n  - 'b.org'\n  - a.com\n  - .c.net\n  - '*.d.io'\n", RuleBehavior::Domain,
                         RuleFormat::YamlRule),
                 RuleBehavior::Domain),
            (std::vector<std::string>{"*.d.io", ".c.net", "a.com", "b.org"}));
  EXPECT_EQ(Dump(Convert("10.0.0.0/24\n10.0.0.128/25\n", RuleBehavior::IPCIDR, RuleFormat::TextRule),
                 RuleBehavior::IPCIDR),
            std::vector<std::string>{"10.0.0.0/24"});
  // IPv4 ranges come first whatever the input order.
  EXPECT_EQ(Dump(Convert("2001:db8::/32\n1.2.3.0/24\n", RuleBehavior::IPCIDR, RuleFormat::TextRule),
                 RuleBehavior::IPCIDR),
            (std::vector<std::string>{"1.2.3.0/24", "2001:db8::/32"}));
}

TEST(Krs, ReadErrors) {
  const std::string good = Unhex(kDomainOne);
  auto read = [](const std::string& plain, RuleStrategyPtr s) { return RulesKrsParse(Bytes(Zstd(plain)), s); };
  std::string v2 = good;
  // Byte 3 is the version, which is part of the magic comparison, hence the magic error.
  v2[3] = 2;
  EXPECT_EQ(read(v2, std::make_shared<DomainStrategy>()).error().Message(), "invalid KrsMagic bytes");
  EXPECT_EQ(read(Unhex(kCidrMerged), std::make_shared<DomainStrategy>()).error().Message(), "invalid behavior");
  EXPECT_EQ(read(good, std::make_shared<ClassicalStrategy>(nullptr)).error().Message(), "invalid format");

  std::string neg = good;
  // Offset 13 is the extra length: 4 magic, 1 behaviour and 8 count bytes come before it. All ones
  // reads as -1.
  neg.replace(13, 8, Unhex("ffffffffffffffff"));
  EXPECT_EQ(read(neg, std::make_shared<DomainStrategy>()).error().Message(), "length is invalid");

  // Five extra bytes are skipped.
  std::string extra = good;
  extra.replace(13, 8, Unhex("0000000000000005"));
  // Offset 21 is where the 21-byte header ends, so the filler sits between header and payload.
  extra.insert(21, "xxxxx");
  auto ok = read(extra, std::make_shared<DomainStrategy>());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)->Count(), 1);

  std::string badver = good;
  // The payload's own version byte, separate from the one in the magic.
  badver[21] = 2;
  EXPECT_EQ(read(badver, std::make_shared<DomainStrategy>()).error().Message(), "version is invalid");
  std::string zero = good;
  // Bytes 22 to 29 hold the length of the leaves array; zero is refused.
  zero.replace(22, 8, Unhex("0000000000000000"));
  EXPECT_EQ(read(zero, std::make_shared<DomainStrategy>()).error().Message(), "length is invalid");

  // Truncations end with an end-of-data error, never a partly read set.
  for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{10}, std::size_t{25}, good.size() - 1}) {
    // The cuts fall in different places: no data at all, inside the magic, inside the count (bytes
    // 5 to 12), inside the leaves length (22 to 29) and just before the final label byte. The
    // shortened text is compressed afresh, so the stream itself is whole and the parser has to
    // notice.
    auto r = read(good.substr(0, cut), std::make_shared<DomainStrategy>());
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_TRUE(r.error().Is(ErrEOF()) || r.error().Is(ErrUnexpectedEOF())) << cut << ": " << r.error().Message();
  }
  // A truncated compressed stream.
  const std::string z = Zstd(good);
  // Here the zstd frame is cut, so Decompress fails before any header check.
  EXPECT_FALSE(RulesKrsParse(Bytes(z.substr(0, z.size() - 3)), std::make_shared<DomainStrategy>()).has_value());
  EXPECT_FALSE(RulesKrsParse(Bytes(std::string("not zstd")), std::make_shared<DomainStrategy>()).has_value());
}

TEST(Krs, DecompressedSizeIsBounded) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += fmt::format("host{}.example.com\n", i);
  const std::string krs = Convert(big, RuleBehavior::Domain, RuleFormat::TextRule);
  SetKrsSizeLimit(1024);
  auto r = RulesKrsParse(Bytes(krs), std::make_shared<DomainStrategy>());
  // Restored before the assertions: ASSERT_FALSE returns from the test on failure and would leave
  // the 1024-byte limit set for later tests in the process.
  SetKrsSizeLimit(512ull << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("larger than"), std::string::npos);
  // The same bytes load under the normal limit, so the refusal above came from the limit and not
  // from the file.
  auto again = RulesKrsParse(Bytes(krs), std::make_shared<DomainStrategy>());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Count(), 20000);
}

TEST(Krs, ConvertErrors) {
  std::string out;
  const std::string comments = "# nothing\n";
  EXPECT_EQ(ConvertToKrs(Bytes(comments), RuleBehavior::Domain, RuleFormat::YamlRule, out).error().Message(),
            "empty rule");
  const std::string text = "a.com\n";
  // Classical is refused before the content is parsed, so valid text does not help.
  EXPECT_EQ(ConvertToKrs(Bytes(text), RuleBehavior::Classical, RuleFormat::TextRule, out).error().Message(),
            "invalid format");
}

}  // namespace
}  // namespace bk::rules::provider
