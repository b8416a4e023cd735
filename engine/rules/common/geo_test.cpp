/*
 * Runs the geo rules against small data files generated for each test, so the expected answers are
 * known in full. The fixture writes two databases and two lists into a temporary home directory,
 * points the engine at it and forces a reload. Tests then build rules through the factories and
 * check both the answer and what Match left in the metadata. Home directory, geodata mode and
 * loaded databases are process-wide, so they have to be set up and reset around each test.
 */
#include "engine/rules/common/geo.h"

#include "engine/component/geodata/geodata.h"
#include "engine/component/geodata/router/config_pb.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/mmdb/test_writer.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace bk::rules::common {
namespace {

namespace geodata = component::geodata;
using component::mmdb::testing::Value;

std::string CountryDb() {
  return component::mmdb::testing::BuildMmdb(
      "GeoLite2-Country",
      {{*net::IpAddr::Parse("1.2.3.0"), 24, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("CN")}})}})},
       {*net::IpAddr::Parse("8.8.8.0"), 24, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("US")}})}})}});
}

// The number is stored as an integer, whereas rules compare it as text.
std::string AsnDb() {
  return component::mmdb::testing::BuildMmdb(
      "GeoLite2-ASN", {{*net::IpAddr::Parse("1.2.3.0"), 24,
                        Value::Map({{"autonomous_system_number", Value::U32(64500)},
                                    {"autonomous_system_organization", Value::Str("Example Org")}})},
                       {*net::IpAddr::Parse("8.8.8.0"), 24,
                        Value::Map({{"autonomous_system_number", Value::U32(15169)},
                                    {"autonomous_system_organization", Value::Str("Other")}})}});
}

std::string IpList() {
  geodata::router::GeoIPList l;
  // The explicit length 4 is needed because the address ends in a zero byte; built from the
  // literal alone, the string would stop after three bytes. The list holds just "CN", so other
  // codes fail to load.
  l.entry.push_back({"CN", {geodata::router::CIDR{std::string("\x01\x02\x03\x00", 4), 24}}, false});
  return geodata::router::Encode(l);
}

std::string SiteList() {
  geodata::router::GeoSiteList l;
  using D = geodata::router::Domain;
  l.entry.push_back({"CN", {D{D::Domain_, "example.cn", {}}}});
  return geodata::router::Encode(l);
}

// Sets the destination address and nothing else, so the cached country list starts out null. The
// text must parse, as the result is dereferenced unchecked.
constant::Metadata Dst(std::string_view ip) {
  constant::Metadata m;
  m.DstIP = *net::IpAddr::Parse(ip);
  return m;
}

class GeoRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*support::TempDir::Create("georules"));
    std::filesystem::create_directories(dir_->Sub("home"));
    ASSERT_TRUE(dir_->Write("home/Country.mmdb", CountryDb()).has_value());
    ASSERT_TRUE(dir_->Write("home/ASN.mmdb", AsnDb()).has_value());
    ASSERT_TRUE(dir_->Write("home/GeoIP.dat", IpList()).has_value());
    ASSERT_TRUE(dir_->Write("home/GeoSite.dat", SiteList()).has_value());
    // Saved before the switch below, so that TearDown can put it back.
    old_home_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_->Sub("home"));
    // The reset and reloads follow the home change, so that data loaded from the former home is
    // not reused.
    geodata::ResetForTest();
    component::mmdb::ReloadIP();
    component::mmdb::ReloadASN();
  }
  // GeodataModeUsesLists turns the mode on and does not turn it off itself, so the cleanup is left
  // to this reset.
  void TearDown() override {
    geodata::ResetForTest();
    component::mmdb::ReloadIP();
    component::mmdb::ReloadASN();
    constant::SetHomeDir(old_home_);
  }
  std::unique_ptr<support::TempDir> dir_;
  std::string old_home_;
};

TEST_F(GeoRulesTest, DatabaseModeCachesCodesPerConnection) {
  auto cn = NewGEOIP("CN", "DIRECT", false, false);
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  EXPECT_EQ((*cn)->Payload(), "cn");
  auto us = *NewGEOIP("us", "P", false, false);
  auto m = Dst("1.2.3.4");
  EXPECT_TRUE((*cn)->Match(m, {}).first);
  ASSERT_NE(m.DstGeoIP, nullptr);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  // Answered from the {"cn"} list that the previous rule cached on the same metadata.
  EXPECT_FALSE(us->Match(m, {}).first);
  // The cached list answers without a lookup: a planted code decides.
  m.DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"us"});
  EXPECT_TRUE(us->Match(m, {}).first);
  // An address in no network still caches a list, empty but not null.
  auto none = Dst("9.9.9.9");
  EXPECT_FALSE((*cn)->Match(none, {}).first);
  ASSERT_NE(none.DstGeoIP, nullptr);
  EXPECT_TRUE(none.DstGeoIP->empty());
  EXPECT_TRUE((*cn)->MatchIp(*net::IpAddr::Parse("1.2.3.9")));
  // Without geodata mode there is no list to count, so the size is 0 even though the rule matches.
  EXPECT_EQ((*cn)->GetRecodeSize(), 0);
  EXPECT_EQ((*cn)->GetIPMatcher().error().Message(), "not geodata mode");

  DnsFallbackFilter filter(*cn);
  EXPECT_FALSE(filter.MatchIp(*net::IpAddr::Parse("1.2.3.4")));
  EXPECT_TRUE(filter.MatchIp(*net::IpAddr::Parse("8.8.8.8")));
  // No country is recorded for this address, yet the filter leaves it alone because it is local.
  EXPECT_FALSE(filter.MatchIp(*net::IpAddr::Parse("192.168.1.1")));
}

TEST_F(GeoRulesTest, GeodataModeUsesLists) {
  // Must come before the factory, which loads and checks the list just in this mode.
  geodata::SetGeodataMode(true);
  auto cn = NewGEOIP("cn", "DIRECT", false, false);
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  EXPECT_EQ((*cn)->GetRecodeSize(), 1);
  auto m = Dst("1.2.3.4");
  EXPECT_TRUE((*cn)->Match(m, {}).first);
  ASSERT_NE(m.DstGeoIP, nullptr);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  auto other = Dst("8.8.8.8");
  EXPECT_FALSE((*cn)->Match(other, {}).first);
  // A miss leaves the cache null here, in contrast to database mode, where a miss stores an empty
  // list.
  EXPECT_EQ(other.DstGeoIP, nullptr);
  // The two flags are is_src and no_resolve, so the rule reads SrcIP and fills SrcGeoIP.
  auto src = *NewGEOIP("cn", "DIRECT", true, true);
  constant::Metadata s;
  s.SrcIP = *net::IpAddr::Parse("1.2.3.5");
  EXPECT_TRUE(src->Match(s, {}).first);
  EXPECT_NE(s.SrcGeoIP, nullptr);
  // The list has no "xx" entry, so creation itself fails.
  EXPECT_FALSE(NewGEOIP("xx", "DIRECT", false, false).has_value());
}

TEST_F(GeoRulesTest, AsnRecordsNumberAndOrganisation) {
  auto r = NewIPASN("64500", "P", false, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto m = Dst("1.2.3.4");
  EXPECT_TRUE((*r)->Match(m, {}).first);
  EXPECT_EQ(m.DstIPASN, "64500 Example Org");
  auto other = Dst("8.8.8.8");
  EXPECT_FALSE((*r)->Match(other, {}).first);
  // The details are recorded although the rule did not match.
  EXPECT_EQ(other.DstIPASN, "15169 Other");
  // The factory accepts the prefixed form, but the text "AS64500" does not equal the recorded
  // "64500".
  auto prefixed = *NewIPASN("AS64500", "P", false, false);
  auto again = Dst("1.2.3.4");
  EXPECT_FALSE(prefixed->Match(again, {}).first);
}

TEST_F(GeoRulesTest, GeoSite) {
  auto r = NewGEOSITE("cn", "P");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  constant::Metadata m;
  m.Host = "www.example.cn";
  EXPECT_TRUE((*r)->Match(m, {}).first);
  m.Host = "example.com";
  EXPECT_FALSE((*r)->Match(m, {}).first);
  EXPECT_FALSE((*r)->MatchDomain(""));
  EXPECT_EQ((*r)->GetRecodeSize(), 1);
}

}  // namespace
}  // namespace bk::rules::common
