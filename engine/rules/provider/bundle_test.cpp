/*
 * Reads entries back from real archives, which the 7z and bsdtar programs must be installed to
 * make. The fixture gives each test a temporary tree with files to pack under src/ and an empty
 * home/, and points the process-wide home directory there. TearDown restores that directory and
 * the stored archive name, so tests don't affect each other.
 */
#include "engine/rules/provider/bundle.h"

#include "engine/common/cmd/cmd.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace bk::rules::provider {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*support::TempDir::Create("bundle"));
    ASSERT_TRUE(dir_->Write("src/geo/cn.krs", "krs-bytes").has_value());
    ASSERT_TRUE(dir_->Write("src/top.txt", "a.com\n").has_value());
    std::filesystem::create_directories(dir_->Sub("home"));
    old_home_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_->Sub("home"));
  }
  void TearDown() override {
    constant::SetHomeDir(old_home_);
    constant::BundleKRSFileName.Store("BundleKRS.7z");
  }
  // Packs src/ with 7-Zip into name inside home/.
  void Pack7z(const std::string& name) {
    // The trailing "/." packs what is inside src/, so entry names start at "geo/" and not at
    // "src/".
    auto r = cmd::ExecArgs({"7z", "a", "-bd", "-y", dir_->Sub("home/" + name), dir_->Sub("src") + "/."});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  std::unique_ptr<support::TempDir> dir_;
  std::string old_home_;
};

TEST_F(BundleTest, ReadsEntryByNameInAnyCase) {
  Pack7z("bundlekrs.7Z");
  auto e = OpenBundle("geo/cn.krs");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->data, "krs-bytes");
  EXPECT_GT(e->mod_time.time_since_epoch().count(), 0);
  // Finding the archive stores the spelling found on disk, which is why TearDown sets the name
  // back.
  EXPECT_EQ(constant::BundleKRSFileName.Load(), "bundlekrs.7Z");
  auto top = MakeBundleFile("top.txt")();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->data, "a.com\n");
  EXPECT_EQ(MakeBundleFile(""), nullptr);
}

TEST_F(BundleTest, ReadsArchiveMadeByBsdtar) {
  auto r = cmd::ExecArgs({"bsdtar", "--format", "7zip", "-cf", dir_->Sub("home/BundleKRS.7z"), "-C",
                          dir_->Sub("src"), "geo/cn.krs"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto e = OpenBundle("geo/cn.krs");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->data, "krs-bytes");
}

TEST_F(BundleTest, Errors) {
  // Must run before Pack7z, while home/ holds no archive.
  auto none = OpenBundle("geo/cn.krs");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("open bundle file error: ")) << none.error().Message();

  Pack7z("BundleKRS.7z");
  for (const char* bad : {"/geo/cn.krs", "geo/../geo/cn.krs", "./top.txt", "geo//cn.krs", ""}) {
    auto r = OpenBundle(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("open path in bundle file error: ")) << r.error().Message();
  }
  auto missing = OpenBundle("geo/us.krs");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("file does not exist"), std::string::npos);

  // The entry has 9 bytes, over the limit of 4. The limit is put back before the assertion, so a
  // failure can't leave it small for later tests.
  SetBundleEntryLimit(4);
  auto big = OpenBundle("geo/cn.krs");
  SetBundleEntryLimit(256ull << 20);
  ASSERT_FALSE(big.has_value());

  // Overwrites the good archive, so the error must come from opening it and not from the entry
  // lookup.
  ASSERT_TRUE(dir_->Write("home/BundleKRS.7z", "not an archive").has_value());
  EXPECT_TRUE(OpenBundle("top.txt").error().Message().starts_with("open bundle file error: "));
}

}  // namespace
}  // namespace bk::rules::provider
