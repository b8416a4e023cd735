/*
 * Tests the dashboard updater from choosing a folder to replacing its content, with no network or
 * real home directory involved. The fixture points the home directory at a temporary folder and
 * installs an HTTP stub that answers with the body member. A test therefore builds an archive in
 * memory, stores it in body, calls the updater and then inspects the files on disk. The home
 * directory, HTTP getter and extraction limits are set through free functions and outlive a single
 * updater, so they have to be put back afterwards.
 */
#include "engine/component/updater/ui_updater.h"

#include "engine/component/updater/download.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bk::component::updater {
namespace {
namespace fs = std::filesystem;

// For a symlink, content holds the link target. A directory's content is ignored.
struct Entry {
  std::string name;
  std::string content;
  enum Kind { kFile, kDir, kSymlink } kind = kFile;
};

// Builds a zip or tar.gz in memory, names exactly as given.
std::string Archive(const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // The output buffer is fixed at 1 MiB and libarchive can't grow it, so test archives must stay
  // below that size once packed.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    if (e.kind == Entry::kDir) {
      archive_entry_set_filetype(ae, AE_IFDIR);
      archive_entry_set_perm(ae, 0755);
    } else if (e.kind == Entry::kSymlink) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.content.c_str());
      archive_entry_set_perm(ae, 0777);
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_perm(ae, 0644);
      // The size goes into the header, so it has to be set before archive_write_header for the
      // data that follows to be accepted.
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and the last buffered bytes, so used is final only after
  // this call and the resize must come later.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UIUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*support::TempDir::Create("ui"));
    fs::create_directories(dir_->Sub("home"));
    old_home_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_->Sub("home"));
    // The stub captures this and reads body at call time, so a test can change the answer between
    // two downloads of the same updater.
    SetHttpGet([this](const std::string&, std::chrono::seconds) -> Result<HttpAnswer> {
      return HttpAnswer{200, body};
    });
  }
  void TearDown() override {
    // The stub points into this fixture, so it must be gone before the fixture is destroyed.
    SetHttpGet(nullptr);
    constant::SetHomeDir(old_home_);
  }
  std::string Home(std::string_view sub) const { return dir_->Sub("home/" + std::string(sub)); }
  std::unique_ptr<support::TempDir> dir_;
  std::string old_home_;
  std::string body;
};

TEST_F(UIUpdaterTest, FolderChoice) {
  auto plain = UIUpdater::New("", "http://127.0.0.1/ui.zip", "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->Path(), Home("ui"));
  EXPECT_FALSE((*plain)->AutoDownload());
  auto named = UIUpdater::New("", "u", "metacube");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)->Path(), Home("ui/metacube"));
  EXPECT_TRUE((*named)->AutoDownload());
  EXPECT_EQ((*UIUpdater::New("dash", "u", ""))->Path(), Home("dash"));

  for (const char* name : {"../x", "a/b", "..", "."}) {
    EXPECT_FALSE(UIUpdater::New("", "u", name).has_value()) << name;
  }
  EXPECT_FALSE(UIUpdater::New("/etc", "u", "").has_value());
  EXPECT_FALSE(UIUpdater::New("../outside", "u", "").has_value());
  EXPECT_FALSE(UIUpdater::New(".", "u", "").has_value());
  // The trailing slash checks that another spelling of the home directory is refused too.
  EXPECT_FALSE(UIUpdater::New(dir_->Sub("home") + "/", "u", "").has_value());
}

TEST_F(UIUpdaterTest, InstallsZipAndTarGzWithoutSingleRoot) {
  auto u = std::move(*UIUpdater::New("dash", "u", ""));
  // The archive has one top-level folder, dist, which is stripped: dist/js/app.js lands as
  // dash/js/app.js.
  body = Archive({{"dist/", "", Entry::kDir}, {"dist/index.html", "<html>"}, {"dist/js/app.js", "x"}}, true);
  ASSERT_TRUE(u->DownloadUI().has_value());
  EXPECT_EQ(Slurp(Home("dash/index.html")), "<html>");
  EXPECT_EQ(Slurp(Home("dash/js/app.js")), "x");
  EXPECT_FALSE(fs::exists(Home("downloadUI.tmp")));

  // Two top-level entries land unchanged, replacing the old content.
  body = Archive({{"a.txt", "A"}, {"b/c.txt", "C"}, {"link", "/etc/passwd", Entry::kSymlink}}, false);
  ASSERT_TRUE(u->DownloadUI().has_value());
  EXPECT_EQ(Slurp(Home("dash/a.txt")), "A");
  EXPECT_EQ(Slurp(Home("dash/b/c.txt")), "C");
  EXPECT_FALSE(fs::exists(Home("dash/index.html")));
  // symlink_status doesn't follow links, so this would notice even a link whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Home("dash/link"))));

  // A non-empty folder (a hidden file is enough) is left alone.
  auto autou = std::move(*UIUpdater::New("auto", "u", ""));
  fs::create_directories(Home("auto"));
  std::ofstream(Home("auto/.keep")) << "k";
  // body still holds the previous archive, so a.txt would show up here if the download had gone
  // ahead.
  autou->AutoDownloadUI();
  EXPECT_FALSE(fs::exists(Home("auto/a.txt")));
  fs::remove(Home("auto/.keep"));
  autou->AutoDownloadUI();
  EXPECT_TRUE(fs::exists(Home("auto/a.txt")));
}

TEST_F(UIUpdaterTest, RefusesUnsafeArchives) {
  fs::create_directories(Home("dash"));
  std::ofstream(Home("dash/keep.html")) << "old";
  auto u = std::move(*UIUpdater::New("dash", "u", ""));
  struct Case {
    std::vector<Entry> entries;
    bool zip;
    const char* want;
  };
  // The first case puts a valid entry before the bad one, so extraction fails halfway. The last
  // one starts inside a real-looking folder and climbs out only once its dots are resolved.
  const Case cases[] = {
      {{{"ok.txt", "1"}, {"../evil", "x"}}, true, "invalid file path: "},
      {{{"../../evil", "x"}}, false, "invalid file path: "},
      {{{"/abs/file", "x"}}, true, "invalid file path: "},
      {{{"a/../../evil", "x"}}, false, "invalid file path: "},
  };
  for (const auto& c : cases) {
    body = Archive(c.entries, c.zip);
    auto st = u->DownloadUI();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with("can't extract compressed file: invalid file path: "))
        << st.error().Message();
    EXPECT_EQ(Slurp(Home("dash/keep.html")), "old");
    // One folder level up from a direct child of home is home/evil, two levels up is evil beside
    // home; both places are checked.
    EXPECT_FALSE(fs::exists(dir_->Sub("evil")));
    EXPECT_FALSE(fs::exists(Home("evil")));
  }
  body = "<html>404</html>";
  EXPECT_EQ(u->DownloadUI().error().Message(), "can't extract compressed file: unknown or unsupported file type");

  // The single file unpacks to 100 bytes against a limit of 10. The next archive is small enough
  // but has three entries against a limit of two.
  SetExtractLimits({.max_bytes = 10, .max_entries = 100});
  body = Archive({{"big.txt", std::string(100, 'x')}}, true);
  EXPECT_FALSE(u->DownloadUI().has_value());
  SetExtractLimits({.max_bytes = 1 << 20, .max_entries = 2});
  body = Archive({{"1", "1"}, {"2", "2"}, {"3", "3"}}, false);
  EXPECT_FALSE(u->DownloadUI().has_value());
  // Default values bring back 512 MiB and 100,000 entries, as the limits would otherwise leak into
  // later tests.
  SetExtractLimits({});
  EXPECT_EQ(Slurp(Home("dash/keep.html")), "old");
}

}  // namespace
}  // namespace bk::component::updater
