/*
 * Runs the export end to end in a fresh temporary directory, then reuses the same parameters for
 * two requests that must fail. The first half checks the JSON content, the file mode and that the
 * target is alone in its directory.
 */
#include "core/config/export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace bk::core::config {
namespace {

namespace fs = std::filesystem;

TEST(ExportConfig, WritesJsonThroughATemporaryFile) {
  char tmpl[] = "/tmp/bk-export-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string profile = dir + "/p.yaml";
  std::ofstream(profile) << "mixed-port: 7890\nproxy-providers:\n  sub: {type: http, url: \"https://example.com/s\"}\n"
                            "rules:\n  - MATCH,DIRECT\n";
  ExportConfigParams p;
  p.path = profile;
  // The "out" directory does not exist yet, so the default writer has to create it.
  p.output = dir + "/out/exported.json";
  ASSERT_TRUE(handleExportConfig(p).has_value());
  std::ifstream in(p.output);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str());
  EXPECT_EQ(j["mixed-port"], 7890);
  EXPECT_EQ(j["rule"][0], "MATCH,DIRECT");
  EXPECT_EQ(j["proxy-providers"]["sub"]["url"], "https://example.com/s");
  struct stat st{};
  ASSERT_EQ(::stat(p.output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir + "/out")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left

  // The test installs no expander, so the same request that just succeeded must now be refused.
  p.expand_providers = true;
  auto refused = handleExportConfig(p);
  ASSERT_FALSE(refused.has_value());
  // Expansion is switched off again so that the unreadable profile is the cause of this failure.
  p.path = dir + "/missing.yaml";
  p.expand_providers = false;
  EXPECT_FALSE(handleExportConfig(p).has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bk::core::config
