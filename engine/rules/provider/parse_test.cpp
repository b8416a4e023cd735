/*
 * Runs ParseRuleProvider on small YAML snippets and uses the providers it returns. The fixture
 * points the process-wide home directory at a temporary one, which relative paths and the path
 * check depend on. Covered are the error texts, a file provider that takes up an edit, and an
 * inline provider.
 */
#include "engine/rules/provider/parse.h"

#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

namespace bk::rules::provider {
namespace {

// Drives a coroutine to its end on a private context: run returns once no work is left, and get
// hands over the result or rethrows what the task threw.
template <class T>
T RunTask(constant::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

Result<constant::provider::RuleProviderPtr> Parse(const std::string& yaml) {
  auto v = structure::FromYaml(YAML::Load(yaml));
  if (!v) return Fail(v.error());
  // Passes neither a rule parser nor a bundle maker; the domain and ipcidr cases here work without
  // them.
  return ParseRuleProvider("p", *v, nullptr, nullptr);
}

class ParseRuleProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*support::TempDir::Create("rpparse"));
    std::filesystem::create_directories(dir_->Sub("home/rules"));
    // Saved so that TearDown can put it back: the home directory is global and would otherwise
    // leak into other tests.
    old_home_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_->Sub("home"));
  }
  void TearDown() override { constant::SetHomeDir(old_home_); }
  std::unique_ptr<support::TempDir> dir_;
  std::string old_home_;
};

TEST_F(ParseRuleProviderTest, Errors) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"{type: HTTP, behavior: domain, url: 'http://127.0.0.1/x'}", "unsupported vehicle type: HTTP"},
      {"{type: file, behavior: everything, path: a.txt}", "unsupported behavior type: everything"},
      {"{type: file, behavior: domain, format: json, path: a.txt}", "unsupported format type: json"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.yaml);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto missing = Parse("{type: file, path: a.txt}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("behavior"), std::string::npos) << missing.error().Message();
  auto unsafe = Parse("{type: file, behavior: domain, path: /etc/hosts}");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_TRUE(unsafe.error().Message().starts_with("path is not subpath of home directory or SAFE_PATHS: "))
      << unsafe.error().Message();
  // Two levels up from home lies outside the temporary directory, so the resolved path is refused
  // for http too.
  auto climbing = Parse("{type: http, behavior: domain, url: 'http://127.0.0.1/x', path: ../../x.txt}");
  EXPECT_FALSE(climbing.has_value());
}

TEST_F(ParseRuleProviderTest, FileProviderFollowsEdits) {
  ASSERT_TRUE(dir_->Write("home/rules/ads.yaml", "payload:\n  - ads.example\n").has_value());
  // The quoted interval also exercises the weak decoding of numbers.
  auto p = Parse("{type: file, behavior: domain, path: rules/ads.yaml, interval: '3600'}");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::File);
  ASSERT_TRUE(RunTask((*p)->Initial()).has_value());
  constant::Metadata m;
  m.Host = "ads.example";
  EXPECT_TRUE((*p)->Match(m, {}));
  ASSERT_TRUE(dir_->Write("home/rules/ads.yaml", "payload:\n  - other.example\n  - more.example\n").has_value());
  // Asks for the reload directly, so the test need not wait for the file watch.
  ASSERT_TRUE(RunTask((*p)->Update()).has_value());
  EXPECT_FALSE((*p)->Match(m, {}));
  // Two, not three: the new content replaces the old rules instead of adding to them.
  EXPECT_EQ((*p)->Count(), 2);
}

TEST_F(ParseRuleProviderTest, InlineProvider) {
  auto p = Parse("{type: inline, behavior: ipcidr, payload: ['10.0.0.0/8', 'bad']}");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The entry that does not parse is dropped and the other kept. The count is right without
  // Initial because the constructor has already parsed the payload.
  EXPECT_EQ((*p)->Count(), 1);
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::Inline);
}

}  // namespace
}  // namespace bk::rules::provider
