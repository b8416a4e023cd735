/*
 * Tests the geo matchers and the list file codec. The matcher tests build both domain groups from
 * the same entries and compare their answers, including where they differ on letter case,
 * malformed names and unknown types. The codec tests decode a file written by protoc, compare the
 * re-encoded bytes, and feed in truncated or altered input.
 */
#include "engine/component/geodata/router/condition.h"

#include "engine/component/geodata/router/config_pb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace bk::component::geodata::router {
namespace {

// Meant for valid literals: the parse result is dereferenced without a check.
net::IpAddr Ip(std::string_view s) { return *net::IpAddr::Parse(s); }

Domain D(std::int32_t type, std::string value) { return Domain{type, std::move(value), {}}; }

// One entry for each of the four rule types, hence the count of 4 expected below.
std::vector<Domain> SampleList() {
  return {D(Domain::Domain_, "example.com"), D(Domain::Full, "a.test"), D(Domain::Plain, "ads"),
          D(Domain::Regex, "^r[0-9]+\\.net$")};
}

TEST(GeoSiteMatchers, SuccinctAndMphAgreeOnLowerCaseNames) {
  auto succinct = NewSuccinctMatcherGroup(SampleList());
  auto mph = NewMphMatcherGroup(SampleList());
  ASSERT_TRUE(succinct);
  ASSERT_TRUE(mph);
  EXPECT_EQ((*succinct)->Count(), 4);
  EXPECT_EQ((*mph)->Count(), 4);
  // In order: a subdomain, the domain itself, the full name, the keyword "ads" inside "myads", and
  // the regex with digits "12".
  for (auto yes : {"b.example.com", "example.com", "a.test", "myads.org", "r12.net"}) {
    EXPECT_TRUE((*succinct)->ApplyDomain(yes)) << yes;
    EXPECT_TRUE((*mph)->ApplyDomain(yes)) << yes;
  }
  // Near misses: a full rule doesn't cover subdomains, a domain rule needs a label boundary before
  // it, and the regex wants at least one digit after "r".
  for (auto no : {"b.a.test", "badexample.com", "r.net", "test"}) {
    EXPECT_FALSE((*succinct)->ApplyDomain(no)) << no;
    EXPECT_FALSE((*mph)->ApplyDomain(no)) << no;
  }
  // Keywords: the succinct group compares as given, the other lower-cases.
  EXPECT_FALSE((*succinct)->ApplyDomain("MYADS.ORG"));
  EXPECT_TRUE((*mph)->ApplyDomain("MYADS.ORG"));
  // Domain rules ignore case even in the succinct group; only its keyword and regex rules see the
  // name as given.
  EXPECT_TRUE((*succinct)->ApplyDomain("B.EXAMPLE.COM"));
}

TEST(GeoSiteMatchers, BadEntries) {
  // An empty domain and a trailing space: the succinct set refuses to insert them, while the
  // perfect-hash group takes them as plain patterns.
  for (const auto& bad : {D(Domain::Domain_, ""), D(Domain::Domain_, "x.com ")}) {
    EXPECT_FALSE(NewSuccinctMatcherGroup({bad})) << bad.value;
    EXPECT_TRUE(NewMphMatcherGroup({bad})) << bad.value;
  }
  EXPECT_FALSE(NewSuccinctMatcherGroup({D(Domain::Regex, "(")}));
  // Type 7 has no name, so DomainTypeName puts the number itself into the message.
  auto unsupported = NewMphMatcherGroup({D(7, "x")});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "unsupported domain type 7");
  EXPECT_TRUE(NewSuccinctMatcherGroup({D(7, "x")}));  // skipped
}

// An empty list is valid input and matches nothing, so its negation must match everything.
TEST(GeoSiteMatchers, NegationOfEmptyListMatchesAll) {
  auto empty = NewSuccinctMatcherGroup({});
  ASSERT_TRUE(empty);
  auto notm = NewNotDomainMatcher(*empty);
  EXPECT_TRUE(notm->ApplyDomain("anything.test"));
  EXPECT_EQ(notm->Count(), 0);
  auto noip = NewNotIPMatcher(*NewGeoIPMatcher({}));
  EXPECT_TRUE(noip->Match(Ip("1.2.3.4")));
  EXPECT_EQ(noip->Count(), 0);
}

TEST(GeoIPMatcher, RangesAndErrors) {
  // Lengths are given explicitly because the addresses contain zero bytes, at which a plain C
  // string would end. This one is 2001:db8::, used with /32.
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0');
  // This is ::ffff:11.0.0.0. Its /104 is the 96 mapped bits plus 8, so it covers ::ffff:11.x.x.x.
  const std::string mapped = std::string(10, '\0') + std::string("\xff\xff\x0b\x00\x00\x00", 6);
  auto m = NewGeoIPMatcher({CIDR{std::string("\x0a\x01\x02\x03", 4), 8}, CIDR{v6, 32}, CIDR{mapped, 104}});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Count(), 3);
  EXPECT_TRUE((*m)->Match(Ip("10.0.0.0")));
  EXPECT_TRUE((*m)->Match(Ip("10.255.255.255")));
  EXPECT_FALSE((*m)->Match(Ip("11.0.0.0")));
  EXPECT_TRUE((*m)->Match(Ip("2001:db8:ffff::1")));
  // A mapped value stays IPv6.
  EXPECT_TRUE((*m)->Match(Ip("::ffff:11.0.0.1")));
  EXPECT_FALSE((*m)->Match(Ip("11.0.0.1")));

  auto five = NewGeoIPMatcher({CIDR{std::string(5, '\x01'), 8}});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "error when loading GeoIP: invalid IP: [1 1 1 1 1]");
  // 33 is one more than an IPv4 prefix allows. The length check on the address passes, so the
  // error comes from AddIpCidr.
  auto wide = NewGeoIPMatcher({CIDR{std::string("\x0a\x00\x00\x00", 4), 33}});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "error when loading GeoIP: not valid ipcidr range: invalid Prefix");
}

// Files written by protoc from text form decode to the same records.
TEST(ListFiles, ProtocFixturesDecode) {
  // A non-zero status, as when the shell can't find protoc, skips the test and doesn't fail it.
  if (std::system("protoc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "protoc not installed";
  const std::string dir = ::testing::TempDir();
  const std::string text = dir + "/geosite.txt", bin = dir + "/geosite.dat";
  // The "kw" domain names no type, so the field is absent from the file. The encoder must leave
  // out a zero type as well, or the byte comparison at the end would fail.
  std::ofstream(text) << R"(entry { country_code: "CN" domain { type: Domain value: "example.cn"
      attribute { key: "ads" bool_value: true } } domain { type: Full value: "a.test" } }
    entry { country_code: "other" domain { value: "kw" } domain { type: Regex value: "^x" } })";
  const std::string cmd = "protoc --proto_path=" BK_SOURCE_DIR "/engine/component/geodata/router"
                          " --encode=zelta.component.geodata.router.GeoSiteList config.proto < " +
                          text + " > " + bin;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(bin, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto list = DecodeGeoSiteList({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->entry.size(), 2u);
  EXPECT_EQ(list->entry[0].country_code, "CN");
  ASSERT_EQ(list->entry[0].domain.size(), 2u);
  EXPECT_EQ(list->entry[0].domain[0].type, Domain::Domain_);
  ASSERT_EQ(list->entry[0].domain[0].attribute.size(), 1u);
  EXPECT_EQ(list->entry[0].domain[0].attribute[0].key, "ads");
  EXPECT_TRUE(list->entry[0].domain[0].attribute[0].bool_value);
  EXPECT_EQ(list->entry[1].domain[1].type, Domain::Regex);
  // Our encoder writes the same bytes (fields in number order).
  EXPECT_EQ(Encode(*list), data);
}

TEST(ListFiles, DamagedBytesAreErrors) {
  GeoIPList l;
  l.entry.push_back(GeoIP{"CN", {CIDR{"\x01\x02\x03\x04", 24}}, false});
  const std::string good = Encode(l);
  // The message is 16 bytes: a tag and a length of 14, then 4 bytes for "CN" and 10 for the CIDR.
  // Each cut from 1 to 15 therefore ends inside the single entry. Cut 0 is left out because empty
  // input is a valid empty list.
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    auto r = DecodeGeoIPList({reinterpret_cast<const std::uint8_t*>(good.data()), cut});
    EXPECT_FALSE(r) << cut;
  }
  // A tag is the field number times 8 plus the wire type, so 0x08 is field 1 with wire type 0,
  // where an entry needs type 2.
  const std::string wrong_wire = "\x08\x01";  // field 1 as a varint
  EXPECT_FALSE(DecodeGeoIPList({reinterpret_cast<const std::uint8_t*>(wrong_wire.data()), wrong_wire.size()}));
  // 0x10 is field 2 as a varint and 0x05 its value; the entry after it must still be read.
  const std::string unknown = std::string("\x10\x05", 2) + good;  // field 2 is skipped
  auto r = DecodeGeoIPList({reinterpret_cast<const std::uint8_t*>(unknown.data()), unknown.size()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entry.at(0).cidr.at(0).prefix, 24u);
}

}  // namespace
}  // namespace bk::component::geodata::router
