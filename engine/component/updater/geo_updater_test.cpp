/*
 * Runs the geo updaters against a temporary home folder and a fake HTTP client, so no network is
 * needed. A test puts an answer into served under its address, calls an update, then compares the
 * file on disk or the error text. Several steps in one test build on the file left by the step
 * before, so their order matters. The bodies come from small generators that produce real lists
 * and databases, because the updater opens what it downloads.
 */
#include "engine/component/updater/geo_updater.h"

#include "engine/component/geodata/geodata.h"
#include "engine/component/geodata/router/config_pb.h"
#include "engine/component/mmdb/test_writer.h"
#include "engine/component/updater/download.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace bk::component::updater {
namespace {

using geodata::router::CIDR;

// The updater verifies a list by loading "cn", so with_cn = false gives a well-formed body that
// must still be refused.
std::string IpList(bool with_cn) {
  geodata::router::GeoIPList l;
  // The explicit length 4 keeps the final zero byte, which would otherwise end the string after
  // three bytes.
  l.entry.push_back({"US", {CIDR{std::string("\x08\x08\x08\x00", 4), 24}}, false});
  if (with_cn) l.entry.push_back({"CN", {CIDR{std::string("\x01\x02\x03\x00", 4), 24}}, false});
  return geodata::router::Encode(l);
}

std::string Mmdb() {
  using mmdb::testing::Value;
  return mmdb::testing::BuildMmdb(
      "GeoLite2-Country",
      {{*net::IpAddr::Parse("1.2.3.0"), 24,
        Value::Map({{"country", Value::Map({{"iso_code", Value::Str("CN")}})}})}});
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GeoUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*support::TempDir::Create("geoupd"));
    std::filesystem::create_directories(dir_->Sub("home"));
    // Read before SetHomeDir changes it, so that TearDown can put the process-wide setting back.
    old_home_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_->Sub("home"));
    geodata::SetGeoIpUrl("http://127.0.0.1/geoip.dat");
    geodata::SetMmdbUrl("http://127.0.0.1/country.mmdb");
    geodata::SetGeoSiteUrl("http://127.0.0.1/geosite.dat");
    geodata::SetASNUrl("http://127.0.0.1/asn.mmdb");
    // The function captures the fixture, so TearDown must uninstall it before the fixture is
    // destroyed.
    SetHttpGet([this](const std::string& url, std::chrono::seconds) -> Result<HttpAnswer> {
      ++gets;
      auto it = served.find(url);
      // An address that isn't served gives an answer with status 404, not a failed request. The
      // updater therefore has to notice the status or the HTML body itself.
      if (it == served.end()) return HttpAnswer{404, "<html>404 Not Found</html>"};
      return it->second;
    });
  }
  void TearDown() override {
    SetHttpGet(nullptr);
    constant::SetHomeDir(old_home_);
  }
  std::unique_ptr<support::TempDir> dir_;
  std::string old_home_;
  std::map<std::string, HttpAnswer> served;
  int gets = 0;
};

TEST_F(GeoUpdaterTest, GeoIpReplacesOnlyWithValidList) {
  const std::string live = constant::Path().GeoIP();
  served["http://127.0.0.1/geoip.dat"] = {200, IpList(true)};
  auto first = UpdateGeoIp();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Slurp(live), IpList(true));

  // The same digest changes nothing, even over a broken live file.
  ASSERT_TRUE(dir_->Write("home/GeoIP.dat", "junk").has_value());
  served["http://127.0.0.1/geoip.dat"] = {200, "junk"};
  EXPECT_TRUE(UpdateGeoIp().has_value());
  EXPECT_EQ(Slurp(live), "junk");

  ASSERT_TRUE(dir_->Write("home/GeoIP.dat", IpList(true)).has_value());
  served["http://127.0.0.1/geoip.dat"] = {200, IpList(false)};
  // The digest differs from the live file, so verification is reached and the missing CN entry
  // stops the update; the live file must stay intact.
  auto no_cn = UpdateGeoIp();
  ASSERT_FALSE(no_cn.has_value());
  EXPECT_TRUE(no_cn.error().Message().starts_with("invalid GeoIP database file: ")) << no_cn.error().Message();
  EXPECT_EQ(Slurp(live), IpList(true));

  // A valid list behind an error status is still refused.
  served["http://127.0.0.1/geoip.dat"] = {404, IpList(true) + "x"};
  // The status is tested before digest and content, which is why the message is about the download
  // and not about an invalid file.
  auto status = UpdateGeoIp();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Message().starts_with("can't download GeoIP database file: "));
  EXPECT_EQ(Slurp(live), IpList(true));

  served["http://127.0.0.1/geoip.dat"] = {200, ""};
  // The digest of an empty body differs from that of the live list, so the update gets as far as
  // the emptiness check.
  EXPECT_EQ(UpdateGeoIp().error().Message(), "can't download GeoIP database file: no data");
}

TEST_F(GeoUpdaterTest, MmdbConditionalAndPath) {
  served["http://127.0.0.1/country.mmdb"] = {200, Mmdb()};
  auto first = UpdateMMDB();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Slurp(constant::Path().MMDB()), Mmdb());

  // A 404 page: the conditional update names the download, the path
  // variant fails verification, and nothing is written.
  served.erase("http://127.0.0.1/country.mmdb");
  // Erasing the entry makes the fake client answer 404, which the conditional update reports
  // before it looks at the body.
  EXPECT_TRUE(UpdateMMDB().error().Message().starts_with("can't download MMDB database file: "));
  const std::string target = dir_->Sub("home/copy.mmdb");
  auto bad = UpdateMMDBWithPath(target);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid MMDB database file: ")) << bad.error().Message();
  EXPECT_FALSE(std::ifstream(target).good());

  served["http://127.0.0.1/country.mmdb"] = {200, Mmdb()};
  ASSERT_TRUE(UpdateMMDBWithPath(target).has_value());
  EXPECT_EQ(Slurp(target), Mmdb());
  // The parent folder is not created for the caller, so this write has to fail.
  EXPECT_FALSE(UpdateMMDBWithPath(dir_->Sub("home/no/such/dir/x.mmdb")).has_value());
}

TEST_F(GeoUpdaterTest, DatabasesRunOnlyWhatIsInUse) {
  geodata::ResetForTest();
  EXPECT_TRUE(UpdateGeoDatabases().has_value());
  // Success alone wouldn't prove much; the counter shows that no request was sent.
  EXPECT_EQ(gets, 0);
}

}  // namespace
}  // namespace bk::component::updater
