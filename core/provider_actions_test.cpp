/*
 * Tests the provider actions against rule sets loaded from files in a temporary directory and
 * against fake proxy providers. The fixture installs providers into process-wide tables, and a
 * listing call copies them into the table that single lookups read, so a lookup must follow a
 * listing. Side-loading and content display work on provider objects directly and need no listing.
 * Because the tables, the initialised flag and the home directory outlive a test, each has to be
 * put back afterwards.
 */
#include "core/provider_actions.h"

#include "core/lifecycle.h"
#include "core/proxy_fakes_test.h"
#include "engine/common/clock/clock.h"
#include "engine/common/net/test_util.h"
#include "engine/component/resource/vehicle.h"
#include "engine/config/raw_config.h"
#include "engine/constant/path.h"
#include "engine/rules/provider/krs.h"
#include "engine/rules/provider/rule_provider.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace bk::core {
namespace {

using namespace testing;
using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;
using net::testing::RunCo;
using nlohmann::json;

// Binary mode keeps the bytes exact for comparison with side-loaded content. A file that cannot be
// opened yields an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProviderActions : public ::testing::Test {
 protected:
  // The flag must be on for listing to work: with it off, handleGetExternalProviders answers "[]"
  // whatever is installed.
  void SetUp() override {
    auto d = support::TempDir::Create("coreactions");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    coreInitialised = true;
  }
  // Order matters here. Both tables are emptied first, then a listing runs while the flag is still
  // on, so that the remembered table is replaced by an empty one before the flag drops.
  void TearDown() override {
    tunnel::UpdateRules({}, nullptr, {});
    Install({});
    handleGetExternalProviders();  // forget this test's providers
    coreInitialised = false;
  }

  // Builds a Domain rule set on a file vehicle and loads it before returning, so callers can read
  // its count at once. The load check is an EXPECT because gtest's ASSERT macros need a function
  // returning void.
  std::shared_ptr<rules::provider::RuleSetProvider> RuleSet(const std::string& name, RuleFormat format,
                                                            const std::string& content) {
    std::string path = dir_->Sub(name + ".rules");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Initial reads it. Empty content creates no file.
    if (!content.empty()) std::ofstream(path, std::ios::binary) << content;
    auto v = std::make_shared<component::resource::FileVehicle>(path);
    auto p = std::make_shared<rules::provider::RuleSetProvider>(name, RuleBehavior::Domain, format,
                                                                std::chrono::seconds(0), v, nullptr, nullptr,
                                                                std::vector<std::string>{});
    boost::asio::io_context io;
    EXPECT_TRUE(RunCo(io, p->Initial()));
    return p;
  }

  std::unique_ptr<support::TempDir> dir_;
  boost::asio::io_context io_;
};

// A proxy provider and a rule set share one name. One entry of type "Rule" must remain, with a
// count of 2 for the two payload lines.
TEST_F(ProviderActions, ListingReplacesTheTableAndRuleProvidersWin) {
  const std::string yaml = "payload:\n  - example.com\n  - '+.test.org'\n";
  auto rs = RuleSet("shared", RuleFormat::YamlRule, yaml);
  auto other = std::make_shared<FakeProvider>("shared", std::vector<constant::ProxyPtr>{});
  Install({}, {{"shared", other}});
  tunnel::UpdateRules({}, nullptr, {{"shared", rs}});

  EXPECT_EQ(handleGetExternalProvider("shared"), "") << "unknown until the app lists providers";
  auto list = json::parse(handleGetExternalProviders());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["type"], "Rule");
  EXPECT_EQ(list[0]["vehicle-type"], "File");
  EXPECT_EQ(list[0]["count"], 2);
  EXPECT_EQ(list[0]["path"], dir_->Sub("shared.rules"));
  EXPECT_TRUE(list[0]["subscription-info"].is_null());
  auto one = handleGetExternalProvider("shared");
  // Compares the raw text as a prefix, since parsing into nlohmann::json sorts the keys and would
  // hide their order. The match stops before the path, which differs on each run.
  EXPECT_EQ(one.rfind(R"({"name":"shared","type":"Rule","vehicle-type":"File","count":2,"path":)", 0), 0u) << one;

  // The rule set is still installed at this point, so the empty list comes from the flag alone.
  coreInitialised = false;
  EXPECT_EQ(handleGetExternalProviders(), "[]");
}

// Follows one rule set through new content, identical content and broken content, checking file,
// count and update time. The fake clock makes the time difference exact.
TEST_F(ProviderActions, SideLoadParsesWritesAndKeepsContentOnFailure) {
  ScopedFakeClock clock;
  auto rs = RuleSet("ads", RuleFormat::YamlRule, "payload:\n  - a.com\n");
  ProviderPtr p = rs;
  const std::string fresh = "payload:\n  - b.com\n  - c.com\n";
  ASSERT_TRUE(RunCo(io_, sideUpdateExternalProvider(p, fresh)));
  EXPECT_EQ(Slurp(dir_->Sub("ads.rules")), fresh);
  EXPECT_EQ(rs->Count(), 2);
  SysTime first = rs->UpdatedAt();

  clock->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(RunCo(io_, sideUpdateExternalProvider(p, fresh))) << "the same bytes again succeed";
  EXPECT_EQ(rs->UpdatedAt() - first, std::chrono::seconds(5)) << "and only refresh the time";

  // An unclosed list fails to parse. The file still holds the earlier bytes and the count stays 2,
  // so a failed side-load must change neither.
  auto bad = RunCo(io_, sideUpdateExternalProvider(p, "payload: [unterminated"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(Slurp(dir_->Sub("ads.rules")), fresh);
  EXPECT_EQ(rs->Count(), 2);

  // FakeProvider is a Provider but not one of the external kinds, so the call is refused before
  // its content matters.
  auto foreign = std::make_shared<FakeProvider>("x", std::vector<constant::ProxyPtr>{});
  auto refused = RunCo(io_, sideUpdateExternalProvider(foreign, fresh));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not external provider");
}

TEST_F(ProviderActions, ContentOfYamlAndBinaryRuleSets) {
  const std::string yaml = "payload:\n  - example.com\n  - '+.test.org'\n";
  auto asYaml = RuleSet("yaml", RuleFormat::YamlRule, yaml);
  EXPECT_EQ(providerContent(asYaml, nullptr, "yaml"), yaml) << "stored text comes back unchanged";

  std::string krs;
  // The span borrows the bytes of yaml, which must stay alive until the conversion returns.
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(yaml.data()), yaml.size());
  ASSERT_TRUE(rules::provider::ConvertToKrs(in, RuleBehavior::Domain, RuleFormat::YamlRule, krs));
  auto asKrs = RuleSet("bin", RuleFormat::KrsRule, krs);
  ASSERT_EQ(asKrs->Count(), 2);
  std::string lines = providerContent(asKrs, nullptr, "bin");
  // A binary set is shown as one rule per line. The wildcard rule is searched for by its domain
  // part, leaving its exact spelling open.
  EXPECT_NE(lines.find("example.com\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("test.org"), std::string::npos) << lines;
  EXPECT_EQ(lines.back(), '\n');

  // Content is read from disk at the time of the call, so removing the file turns the answer into
  // an error text in place of the content.
  std::filesystem::remove(dir_->Sub("yaml.rules"));
  EXPECT_EQ(providerContent(asYaml, nullptr, "yaml").rfind("read file error: ", 0), 0u);
}

// Three cases share one message: no profile, no entry of that name, and an entry without a
// payload. With a payload, the result is YAML text listing the proxies.
TEST_F(ProviderActions, InlineContentComesFromTheProfile) {
  ::bk::config::RawConfig raw;
  EXPECT_EQ(marshalInlineProviderContent(nullptr, "in").error().Message(), "provider content is empty");
  EXPECT_EQ(marshalInlineProviderContent(&raw, "in").error().Message(), "provider content is empty");
  structure::Value entry = structure::Value::MakeMap({{"type", "inline"}});
  raw.proxy_providers["in"] = entry;
  EXPECT_EQ(marshalInlineProviderContent(&raw, "in").error().Message(), "provider content is empty");
  entry.Set("payload", structure::Value::MakeList({structure::Value::MakeMap({{"name", "n1"}, {"port", 443}})}));
  raw.proxy_providers["in"] = entry;
  auto text = marshalInlineProviderContent(&raw, "in");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("proxies:"), std::string::npos) << *text;
  EXPECT_NE(text->find("name: n1"), std::string::npos) << *text;
  EXPECT_NE(text->find("port: 443"), std::string::npos) << *text;
}

// The home directory is process-wide, so it is saved and restored. The checks in between are
// EXPECTs, which let the restoring line run even when one of them fails.
TEST_F(ProviderActions, GeoDownloadsNeedASafePath) {
  EXPECT_EQ(updateGeoData("GeoIP", "x.dat"), "") << "other kinds do nothing";
  EXPECT_EQ(updateGeoData("", ""), "");
  std::string home = constant::Path().HomeDir();
  constant::SetHomeDir(dir_->str());
  std::string refused = updateGeoData("MMDB", "/etc/bk-outside.mmdb");
  EXPECT_NE(refused, "");
  EXPECT_NE(refused.find("/etc/bk-outside.mmdb"), std::string::npos) << refused;
  // The relative path climbs out of the home directory. It must be refused, and no file may appear
  // at the place it points to.
  EXPECT_NE(updateGeoData("ASN", "../escape.mmdb"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_->Sub("../escape.mmdb")));
  constant::SetHomeDir(home);
}

}  // namespace
}  // namespace bk::core
