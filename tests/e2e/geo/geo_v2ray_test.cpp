// Our GeoSite and GeoIP matchers answer as v2ray's router does on the same
// list files. v2ray routes matching requests to a blackhole and all others
// to a freedom outbound redirected to a local nginx, so every probe stays
// on loopback; the list files are written by protoc from text form.
#include "engine/component/geodata/geodata.h"
#include "engine/constant/path.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace bk {
namespace {

using support::Millis;

// Every probe gets two verdicts, one from the matcher in this process and one from curl sent
// through a running v2ray, and the two must be equal. SetUp encodes the lists, points both sides
// at the same directory and starts nginx before v2ray, whose config needs nginx's port. A test
// then loads a matcher and asks V2rayBlocks for the reference answer, which is read off the HTTP
// status.
constexpr const char* kSites = R"(
entry { country_code: "TEST"
  domain { type: Domain value: "example.com" }
  domain { type: Full value: "a.test" }
  domain { type: Plain value: "ads" }
  domain { type: Regex value: "^r[0-9]+\\.net$" } }
entry { country_code: "CN" domain { type: Domain value: "cn.test" }
  domain { type: Domain value: "cdn.example.org" attribute { key: "cdn" bool_value: true } } }
)";

// The raw string leaves the backslash escapes for protoc to turn into bytes: 4 for an IPv4 entry,
// 16 for the IPv6 one.
constexpr const char* kIps = R"(
entry { country_code: "TEST"
  cidr { ip: "\x0a\x00\x00\x00" prefix: 8 }
  cidr { ip: "\xc0\xa8\x01\x00" prefix: 24 }
  cidr { ip: "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00" prefix: 32 } }
entry { country_code: "CN" cidr { ip: "\x01\x02\x03\x00" prefix: 24 } }
)";

// "command -v" is a shell builtin, hence the sh; exit code 0 means the tool was found on PATH.
bool Have(const char* tool) { return support::RunCommand({"sh", "-c", std::string("command -v ") + tool}).value().exit_code == 0; }

// Leaves the text form beside the result as out.txt. The shell is there for the two redirections,
// and the paths go in unquoted, so they must hold no spaces.
Status Encode(const support::TempDir& dir, const std::string& type, const std::string& text, const std::string& out) {
  BK_CHECK(dir.Write(out + ".txt", text));
  const std::string cmd = "protoc --proto_path=" BK_SOURCE_DIR "/engine/component/geodata/router --encode=" + type +
                          " config.proto < " + dir.Sub(out + ".txt") + " > " + dir.Sub(out);
  BK_TRY(auto r, support::RunChecked({"sh", "-c", cmd}));
  (void)r;
  return Ok();
}

class GeoV2rayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"v2ray", "protoc", "curl", "nginx"}) {
      if (!Have(t)) GTEST_SKIP() << t << " not installed";
    }
    auto d = support::TempDir::Create("geo-v2ray");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    ASSERT_TRUE(Encode(*dir_, "zelta.component.geodata.router.GeoSiteList", kSites, "geosite.dat"));
    ASSERT_TRUE(Encode(*dir_, "zelta.component.geodata.router.GeoIPList", kIps, "geoip.dat"));
    // v2ray opens the lower-case names in its asset directory, while the matchers are told to open
    // the mixed-case ones, so the same bytes lie under both names.
    std::filesystem::copy_file(dir_->Sub("geosite.dat"), dir_->Sub("GeoSite.dat"));
    std::filesystem::copy_file(dir_->Sub("geoip.dat"), dir_->Sub("GeoIP.dat"));
    // These settings are global and each test has a new directory, so they are stored again on
    // every SetUp, before a list is loaded.
    constant::SetHomeDir(dir_->str());
    constant::GeoSiteFileName.Store("GeoSite.dat");
    constant::GeoIPFileName.Store("GeoIP.dat");
    component::geodata::ResetForTest();

    auto web = support::Peer::Start(support::NginxPeer("direct\n"));
    ASSERT_TRUE(web) << web.error().Message();
    web_ = std::move(*web);

    support::PeerSpec v2;
    v2.name = "v2ray";
    v2.argv = {"v2ray", "-config", "{dir}/config.json"};
    v2.env = {"V2RAY_LOCATION_ASSET=" + dir_->str()};
    // Doubled braces come out of fmt as single ones, so {{port}} leaves a {port} placeholder while
    // the lone {} takes nginx's port. The direct outbound must stay first, because v2ray sends a
    // request that matches no rule to the first outbound.
    v2.files["config.json"] = fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "socks", "settings": {{"udp": false}}}}],
  "outbounds": [
    {{"tag": "direct", "protocol": "freedom", "settings": {{"redirect": "127.0.0.1:{}"}}}},
    {{"tag": "block", "protocol": "blackhole"}}
  ],
  "routing": {{"domainStrategy": "AsIs", "rules": [
    {{"type": "field", "domain": ["geosite:test"], "outboundTag": "block"}},
    {{"type": "field", "domain": ["geosite:cn@cdn"], "outboundTag": "block"}},
    {{"type": "field", "ip": ["geoip:test"], "outboundTag": "block"}}
  ]}}
}})",
                                          web_->Port());
    auto v = support::Peer::Start(v2);
    ASSERT_TRUE(v) << v.error().Message();
    v2ray_ = std::move(*v);
  }

  // True when v2ray sent the request to the blackhole.
  bool V2rayBlocks(const std::string& target, bool remote_dns) {
    // Only nginx's 200 counts as passed; the blackhole sends no HTTP answer, so curl prints 000.
    // With --socks5-hostname v2ray gets the name for its domain rules; with --socks5 it gets an
    // address for the ip rule. The outer limit of 8 seconds exceeds curl's 5, so curl reports its
    // own timeout.
    auto r = support::RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                  remote_dns ? "--socks5-hostname" : "--socks5",
                                  fmt::format("127.0.0.1:{}", v2ray_->Port()), "http://" + target + "/"},
                                 Millis(8000));
    EXPECT_TRUE(r);
    return !r || r->output != "200";
  }

  // Members are destroyed in reverse order, so v2ray and nginx go before the directory with their
  // lists.
  std::unique_ptr<support::TempDir> dir_;
  std::unique_ptr<support::Peer> web_;
  std::unique_ptr<support::Peer> v2ray_;
};

TEST_F(GeoV2rayTest, SiteListsAgree) {
  using namespace component::geodata;
  auto succinct = LoadGeoSiteMatcher("test");
  ASSERT_TRUE(succinct) << succinct.error().Message();
  // The cache is cleared after the switch, as the second load could otherwise hand back the
  // matcher built by the first.
  SetSiteMatcher("mph");
  ClearGeoSiteCache();
  auto mph = LoadGeoSiteMatcher("test");
  ASSERT_TRUE(mph);
  // Each rule type has a near miss: badexample.com breaks the label boundary of Domain, b.a.test
  // is longer than the Full value, r.net lacks the digits and x.r12.net fails the anchor of the
  // Regex. myads.org hits the Plain substring.
  for (const char* name : {"example.com", "www.example.com", "badexample.com", "a.test", "b.a.test", "myads.org",
                           "r12.net", "r.net", "x.r12.net", "plain.test"}) {
    const bool v2 = V2rayBlocks(name, true);
    EXPECT_EQ((*succinct)->ApplyDomain(name), v2) << name << "\n" << v2ray_->Output();
    EXPECT_EQ((*mph)->ApplyDomain(name), v2) << name;
  }
  auto cdn = LoadGeoSiteMatcher("cn@cdn");
  ASSERT_TRUE(cdn);
  // v2ray runs both site rules at once, so its verdict is compared with the two matchers joined by
  // "or".
  for (const char* name : {"cdn.example.org", "x.cdn.example.org", "cn.test"}) {
    // cn.test is in the list but lacks the attribute.
    EXPECT_EQ((*cdn)->ApplyDomain(name) || (*succinct)->ApplyDomain(name), V2rayBlocks(name, true)) << name;
  }
}

TEST_F(GeoV2rayTest, IpListsAgree) {
  auto m = component::geodata::LoadGeoIPMatcher("test");
  ASSERT_TRUE(m) << m.error().Message();
  for (const char* ip : {"10.1.2.3", "11.0.0.1", "192.168.1.77", "192.168.2.1", "1.2.3.4"}) {
    EXPECT_EQ((*m)->Match(*net::IpAddr::Parse(ip)), V2rayBlocks(ip, false)) << ip << "\n" << v2ray_->Output();
  }
  // The URL needs brackets around an IPv6 address, while Parse takes it bare.
  EXPECT_EQ((*m)->Match(*net::IpAddr::Parse("2001:db8::1")), V2rayBlocks("[2001:db8::1]", false));
}

}  // namespace
}  // namespace bk
