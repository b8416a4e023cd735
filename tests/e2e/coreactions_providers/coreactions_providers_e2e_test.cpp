// The provider screen through the app's link: listing, side-loading a
// proxy provider, and reading contents back (a binary rule set as lines).
#include "engine/rules/provider/krs.h"
#include "tests/support/driver/app_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace bk::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

// Answers may be a JSON string or another JSON value. A string is returned without its quotes and
// escapes, so that file contents can be compared as plain text.
std::string TextBody(const CoreFrame& f) {
  auto j = f.json();
  return j.is_string() ? j.get<std::string>() : f.body;
}

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CoreProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bk-coreproviders-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(home_ + "/providers");
    std::filesystem::create_directories(home_ + "/rules");
    std::ofstream(home_ + "/providers/sub.yaml")
        << "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}\n";
    std::ofstream(home_ + "/rules/plain.yaml") << "payload:\n  - plain.example\n";
    const std::string ads = "payload:\n  - ads.example\n  - '+.tracker.test'\n";
    std::string krs;
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(ads.data()), ads.size());
    // The binary rule set is made at run time from YAML text by the engine's own converter. It
    // holds two entries, an exact domain and a '+.' wildcard, and the listing later has to report
    // a count of 2.
    ASSERT_TRUE(rules::provider::ConvertToKrs(in, constant::provider::RuleBehavior::Domain,
                                              constant::provider::RuleFormat::YamlRule, krs));
    std::ofstream(home_ + "/rules/ads.krs", std::ios::binary) << krs;
    profile_ = home_ + "/profile.yaml";
    // The relative paths are resolved against the home directory given to initZelta, which is why
    // the listing is expected to show sub's path below home_.
    std::ofstream(profile_) << R"(log-level: warning
proxy-providers:
  sub:
    type: file
    path: ./providers/sub.yaml
rule-providers:
  ads: {type: file, behavior: domain, format: krs, path: ./rules/ads.krs}
  plain: {type: file, behavior: domain, path: ./rules/plain.yaml}
proxy-groups:
  - {name: g, type: select, use: [sub]}
rules:
  - RULE-SET,ads,REJECT
  - RULE-SET,plain,DIRECT
  - MATCH,g
)";
    AppDriver::Options o;
    o.corePath = kCore;
    ASSERT_EQ(d_.start(o), std::nullopt);
    auto init = d_.call("initZelta", json({{"home-dir", home_}, {"version", 1}}).dump());
    ASSERT_TRUE(init) << d_.coreStderr();
  }
  void TearDown() override {
    if (!home_.empty()) {
      d_.closeLink();
      d_.waitExit(5s);
      std::filesystem::remove_all(home_);
    }
  }

  // Sends one action and gives its answer as text. Some actions take a bare provider name and
  // others a dumped JSON object. The marker for no answer is not valid JSON, so callers that parse
  // the result stop there too.
  std::string Text(const std::string& method, const json& data) {
    auto r = d_.call(method, data, 15s);
    EXPECT_TRUE(r) << method << " " << d_.coreStderr();
    return r ? TextBody(*r) : std::string("<no answer>");
  }

  std::string home_, profile_;
  AppDriver d_;
};

TEST_F(CoreProviders, ListSideLoadAndReadBack) {
  auto setup = d_.call("setupConfig", json({{"profile-path", profile_}, {"selected-map", json::object()}}).dump(), 30s);
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->json()["message"], "") << setup->body;

  // Has to run ahead of getExternalProviders, since the listing is what makes the names known. The
  // same call finds sub further down.
  EXPECT_EQ(Text("getExternalProvider", "sub"), "") << "unknown until the app lists providers";
  auto list = json::parse(Text("getExternalProviders", nullptr));
  // Two rule providers and one proxy provider. The index checks expect ads first and sub last.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["name"], "ads");
  EXPECT_EQ(list[0]["type"], "Rule");
  EXPECT_EQ(list[0]["count"], 2);
  EXPECT_EQ(list[2]["name"], "sub");
  EXPECT_EQ(list[2]["type"], "Proxy");
  EXPECT_EQ(list[2]["vehicle-type"], "File");
  EXPECT_EQ(list[2]["count"], 1);
  EXPECT_EQ(list[2]["path"], home_ + "/providers/sub.yaml");

  // Keeps s1 and adds s2, so a successful load moves the count from 1 to 2.
  const std::string fresh =
      "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "  - {name: s2, type: socks5, server: 127.0.0.1, port: 1081}\n";
  EXPECT_EQ(Text("sideLoadExternalProvider", json({{"providerName", "sub"}, {"data", fresh}}).dump()), "");
  // The provider's own file must now hold exactly the bytes that were sent, not a rewritten form
  // of them.
  EXPECT_EQ(Slurp(home_ + "/providers/sub.yaml"), fresh);
  EXPECT_EQ(json::parse(Text("getExternalProvider", "sub"))["count"], 2);

  // This is valid YAML, but proxies is a number where a list is needed, so the refusal comes from
  // the provider's content check.
  std::string refused = Text("sideLoadExternalProvider", json({{"providerName", "sub"}, {"data", "proxies: 3"}}).dump());
  EXPECT_NE(refused, "");
  EXPECT_EQ(Slurp(home_ + "/providers/sub.yaml"), fresh) << "content that does not parse changes nothing";
  // Compared word for word, and the wording differs from the one parseExternalProviderContent uses
  // for an unknown name. Changing either text in the core breaks this test.
  EXPECT_EQ(Text("sideLoadExternalProvider", json({{"providerName", "nope"}, {"data", fresh}}).dump()),
            "external provider is not exist");

  std::string lines = Text("parseExternalProviderContent", "ads");
  EXPECT_NE(lines.find("ads.example\n"), std::string::npos) << lines;
  // Looks for the bare domain, so the check does not depend on how the wildcard prefix is written
  // out.
  EXPECT_NE(lines.find("tracker.test"), std::string::npos) << lines;
  // Providers kept as text come back unchanged, with the payload key and the indentation; the
  // binary set is the one turned into lines.
  EXPECT_EQ(Text("parseExternalProviderContent", "plain"), "payload:\n  - plain.example\n");
  EXPECT_EQ(Text("parseExternalProviderContent", "sub"), fresh);
  EXPECT_EQ(Text("parseExternalProviderContent", "nope"), "external provider does not exist");

  EXPECT_EQ(Text("updateExternalProvider", "sub"), "");
  EXPECT_EQ(Text("updateGeoData", json({{"geo-type", "GeoIP"}, {"geo-name", "x.dat"}}).dump()), "");
  EXPECT_EQ(Text("updateGeoData", json::object().dump()), "");
  // An absolute name points out of the home directory, and no file may appear there.
  EXPECT_NE(Text("updateGeoData", json({{"geo-type", "MMDB"}, {"geo-name", "/etc/outside.mmdb"}}).dump()), "");
  EXPECT_FALSE(std::filesystem::exists("/etc/outside.mmdb"));
}

}  // namespace
}  // namespace bk::testing
