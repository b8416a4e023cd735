/*
 * Runs the preload and reclaim functions on a real 7z archive inside a temporary home directory.
 * The fixture packs a.krs and sub/b.krs with bsdtar and points the global path object at that
 * home; each test then feeds provider YAML to the functions and looks at the files left on disk.
 */
#include "core/config/bundle.h"

#include "core/config/route_exclude.h"
#include "engine/constant/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace bk::core::config {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves home_ empty, which TearDown checks, because it runs after a skipped SetUp as
    // well.
    if (std::system("command -v bsdtar >/dev/null 2>&1") != 0) GTEST_SKIP() << "bsdtar is not installed";
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bk-bundle-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // The home directory is process-wide state and must be put back, or later tests would work in
    // a deleted directory.
    old_home_ = constant::Path().HomeDir();
    constant::SetHomeDir(home_);
    fs::path src = fs::path(home_) / "src";
    Put(src / "a.krs", "AAAA");
    Put(src / "sub" / "b.krs", "BBBB");
    std::string cmd = "cd " + src.string() + " && bsdtar -cf " + home_ + "/BundleKRS.7z --format 7zip a.krs sub/b.krs";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The sources go away, so a file found later can only have come out of the archive.
    fs::remove_all(src);
  }
  void TearDown() override {
    if (home_.empty()) return;
    constant::SetHomeDir(old_home_);
    fs::remove_all(home_);
  }

  static ::bk::config::RawConfig Raw(const std::string& yaml) {
    auto raw = ::bk::config::UnmarshalRawConfig(yaml);
    EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().Message());
    // EXPECT_TRUE does not stop the test, so a failed parse still needs some configuration to
    // return.
    return raw ? *raw : ::bk::config::DefaultRawConfig();
  }

  std::string home_, old_home_;
};

TEST_F(BundleTest, PreloadsMissingFilesOnceForEveryDestination) {
  const std::string url = "https://example.com/b.krs";
  // Providers one and two name the same entry, once with a leading "./", and must share a key. The
  // hashed one has no path and lands under the MD5 of its URL. The outside one resolves beyond the
  // home directory and must be dropped.
  auto raw = Raw(R"(
rule-providers:
  one: {type: file, behavior: domain, path: ./rs/a.krs, path-in-bundle: a.krs}
  two: {type: file, behavior: domain, path: ./other/a.krs, path-in-bundle: ./a.krs}
  hashed: {type: http, behavior: domain, url: ")" + url + R"(", path-in-bundle: sub/b.krs}
  absent: {type: file, behavior: domain, path: ./rs/none.krs, path-in-bundle: none.krs}
  outside: {type: file, behavior: domain, path: /etc/bk-should-not-exist.krs, path-in-bundle: a.krs}
)");
  auto targets = bundledRuleSetTargets(raw);
  ASSERT_EQ(targets.count("a.krs"), 1u);
  // The two are one and two; the provider outside the home directory would have been a third.
  EXPECT_EQ(targets["a.krs"].size(), 2u);
  preloadBundledRuleSets(raw);
  EXPECT_EQ(Slurp(fs::path(home_) / "rs/a.krs"), "AAAA");
  EXPECT_EQ(Slurp(fs::path(home_) / "other/a.krs"), "AAAA");
  EXPECT_EQ(Slurp(fs::path(home_) / "rules" / Md5Hex(url)), "BBBB");
  EXPECT_FALSE(fs::exists(fs::path(home_) / "rs/none.krs"));
  EXPECT_FALSE(fs::exists("/etc/bk-should-not-exist.krs"));
  // The temporary file must have been renamed away, not left beside the result.
  EXPECT_FALSE(fs::exists(fs::path(home_) / "rs/a.krs.bundle.tmp"));

  // An existing file is kept as it is.
  Put(fs::path(home_) / "rs/a.krs", "mine");
  preloadBundledRuleSets(raw);
  EXPECT_EQ(Slurp(fs::path(home_) / "rs/a.krs"), "mine");
  auto left = bundledRuleSetTargets(raw);
  ASSERT_EQ(left.size(), 1u);  // only the name the archive does not hold
  EXPECT_EQ(left.begin()->first, "none.krs");
}

TEST_F(BundleTest, ReclaimDeletesStaleBundleAndHashFilesOnly) {
  auto before = Raw(R"(
rule-providers:
  one: {type: file, behavior: domain, path: ./rs/a.krs, path-in-bundle: a.krs}
  keep: {type: http, behavior: domain, url: "https://example.com/keep"}
)");
  preloadBundledRuleSets(before);
  ASSERT_TRUE(fs::exists(fs::path(home_) / "rs/a.krs"));
  fs::path rules = fs::path(home_) / "rules";
  // Three files test the rule for the rules directory: a hashed name still referenced, a hashed
  // name no longer referenced, and an ordinary name that no provider mentions.
  Put(rules / Md5Hex("https://example.com/keep"), "kept");
  Put(rules / Md5Hex("https://example.com/gone"), "stale");
  Put(rules / "mine.txt", "user file");

  // The profile no longer uses the bundled file; its directory is still
  // cleaned because another provider lives there.
  auto after = Raw(R"(
rule-providers:
  other: {type: file, behavior: domain, path: ./rs/other.krs}
  keep: {type: http, behavior: domain, url: "https://example.com/keep"}
)");
  Put(fs::path(home_) / "rs/other.krs", "other");
  // In rs, a.krs is deleted because the archive holds that name and no provider refers to it;
  // other.krs is referenced and stays.
  reclaimUnreferencedBundledRuleSets(after);
  EXPECT_FALSE(fs::exists(fs::path(home_) / "rs/a.krs"));
  EXPECT_TRUE(fs::exists(fs::path(home_) / "rs/other.krs"));
  EXPECT_TRUE(fs::exists(rules / Md5Hex("https://example.com/keep")));
  EXPECT_FALSE(fs::exists(rules / Md5Hex("https://example.com/gone")));
  EXPECT_TRUE(fs::exists(rules / "mine.txt"));
}

}  // namespace
}  // namespace bk::core::config
