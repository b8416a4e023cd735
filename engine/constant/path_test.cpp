/*
 * Tests the path rules against values worked out by hand and against real directories and links in
 * temporary directories. FakeEnv stands in for the process environment, so start-up choices are
 * tested without changing it. The safe-path table builds one tree and asks two path objects about
 * every entry, one purely lexical and one following links. The file lookups share process-wide
 * names, which their fixture resets around each test.
 */
#include "engine/constant/path.h"

#include "engine/common/utils/hash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace bk::constant {
namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the real name over the six X characters in place, so the template has to be a
    // writable string.
    std::string tmpl = (fs::temp_directory_path() / "bk-path-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& str() const { return path_; }
  std::string operator/(std::string_view sub) const { return path_ + "/" + std::string(sub); }

 private:
  std::string path_;
};

void Touch(const std::string& p) { std::ofstream(p) << "x"; }

// The lambda holds its own copy of vars, since it outlives this call. A name absent from the map
// reads as unset, which differs from set but empty.
PathEnv FakeEnv(std::map<std::string, std::string> vars, bool privileged = false, std::string cwd = "/work") {
  PathEnv env;
  env.getenv = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.cwd = std::move(cwd);
  env.privileged = privileged;
  return env;
}

TEST(PathHelpers, CleanJoinRel) {
  // The pairs cover a ".." dropped at the root, ones kept at the start of a relative path, and a
  // path that cancels out to ".".
  const std::pair<std::string, std::string> clean[] = {
      {"", "."}, {"a//b/", "a/b"}, {"/../a", "/a"}, {"../../a/./b/..", "../../a"}, {"/a/b/../..", "/"},
      {"a/..", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"/h", "", "x/../y/"}), "/h/y");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(RelPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(RelPath("/a/b", "/a/b"), ".");
  EXPECT_EQ(RelPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(RelPath("/a/b", "/a/bc"), "../bc");
  EXPECT_EQ(RelPath("a", "/a"), std::nullopt);
  EXPECT_EQ(RelPath("..", "a"), std::nullopt);
}

TEST(PathStartup, SkipSafePathCheckValues) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {"t", true},  {"T", true},      {"TRUE", true}, {"true", true}, {"True", true},
      {"0", false}, {"2", false}, {"yes", false},   {"", false},    {"tRUE", false}, {"false", false},
  };
  for (const auto& [v, off] : cases) {
    EXPECT_EQ(path(FakeEnv({{"HOME", "/h"}, {"SKIP_SAFE_PATH_CHECK", v}})).AllowUnsafePath(), off) << v;
  }
  EXPECT_FALSE(path(FakeEnv({{"HOME", "/h"}})).AllowUnsafePath());
  // A privileged process ignores the switch.
  EXPECT_FALSE(path(FakeEnv({{"HOME", "/h"}, {"SKIP_SAFE_PATH_CHECK", "1"}}, true)).AllowUnsafePath());
}

TEST(PathStartup, SafePathsList) {
  const path p(FakeEnv({{"HOME", "/h"}, {"SAFE_PATHS", "  /a :   : /b\t"}}));
  // The blank middle piece is dropped and the tab after "/b" trimmed, which leaves two entries
  // behind the home directory.
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{"/h/.config/kovrin", "/a", "/b"}));
  EXPECT_EQ(path(FakeEnv({{"HOME", "/h"}, {"SAFE_PATHS", ""}})).SafePaths().size(), 1u);
  // A privileged process keeps only absolute entries.
  const path priv(FakeEnv({{"HOME", "/h"}, {"SAFE_PATHS", "rel/dir:/a:./b"}}, true));
  EXPECT_EQ(priv.SafePaths(), (std::vector<std::string>{"/h/.config/kovrin", "/a"}));
  EXPECT_TRUE(priv.FollowLinks());
}

TEST(PathStartup, DefaultHomeDirectory) {
  // HOME points into this directory, so the test controls whether .config/kovrin exists.
  TempDir t;
  // Missing ~/.config/kovrin: XDG_CONFIG_HOME decides when set, even empty.
  EXPECT_EQ(path(FakeEnv({{"HOME", t.str()}})).HomeDir(), t / ".config/kovrin");
  EXPECT_EQ(path(FakeEnv({{"HOME", t.str()}, {"XDG_CONFIG_HOME", "/x"}})).HomeDir(), "/x/kovrin");
  // The join skips the empty value, which leaves a bare relative name.
  EXPECT_EQ(path(FakeEnv({{"HOME", t.str()}, {"XDG_CONFIG_HOME", ""}})).HomeDir(), "kovrin");
  // From here on the default directory exists, so XDG_CONFIG_HOME no longer decides.
  fs::create_directories(t / ".config/kovrin");
  EXPECT_EQ(path(FakeEnv({{"HOME", t.str()}, {"XDG_CONFIG_HOME", "/x"}})).HomeDir(), t / ".config/kovrin");
  // No HOME: the working directory stands in.
  EXPECT_EQ(path(FakeEnv({}, false, "/nonexistent-cwd")).HomeDir(), "/nonexistent-cwd/.config/kovrin");
  EXPECT_EQ(path(FakeEnv({})).Config(), "config.yaml");
}

TEST(Path, SimpleLocations) {
  path p("/h/kovrin", false, {}, false);
  EXPECT_EQ(p.Resolve(""), "/h/kovrin");
  EXPECT_EQ(p.Resolve("/etc/x"), "/etc/x");
  // The ".." cancels "a", not the last element of the home directory.
  EXPECT_EQ(p.Resolve("a/../b//c/"), "/h/kovrin/b/c");
  EXPECT_EQ(p.Cache(), "/h/kovrin/cache.db");
  EXPECT_EQ(p.GetAssetLocation("Country.mmdb"), "/h/kovrin/Country.mmdb");
  const std::string url = "https://example.com/sub?token=1";
  EXPECT_EQ(p.GetPathByHash("proxies", url), "/h/kovrin/proxies/" + utils::MakeHash(url).String());
  // An MD5 hash in hex has 32 characters, however long the key is.
  EXPECT_EQ(p.GetPathByHash("proxies", "x").size(), std::string("/h/kovrin/proxies/").size() + 32);
  p.SetHomeDir("/other");
  EXPECT_EQ(p.HomeDir(), "/other");
  EXPECT_EQ(p.Config(), "config.yaml");
}

TEST(Path, ErrNotSafePathText) {
  const path p("/home/u/.config/kovrin", false, {"/srv/data"}, false);
  const Error e = p.ErrNotSafePath("../x");
  EXPECT_EQ(e.Message(),
            "path is not subpath of home directory or SAFE_PATHS: ../x \n allowed paths: "
            "[/home/u/.config/kovrin /srv/data]");
  // As gives back the concrete node, so a caller can read the path and the roots without parsing
  // the message.
  const auto* node = e.As<ErrNotSafePath>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Path, "../x");
  EXPECT_EQ(node->SafePaths, (std::vector<std::string>{"/home/u/.config/kovrin", "/srv/data"}));
}

// The safe-path test, lexical and (for a privileged process) with links
// followed, over one tree:
//   home/            the home directory
//   home/in-link  -> home/sub          a link that stays inside
//   home/out-link -> outside           a link that escapes
//   home/deep     -> outside/a/b       escapes through "deep/.."
//   home/loop     -> home/loop         a link loop
//   extra/           a SAFE_PATHS entry, extra/up -> outside
//   outside/
TEST(Path, SafePathTable) {
  TempDir t;
  const std::string home = t / "kovrin", outside = t / "outside", extra = t / "extra";
  fs::create_directories(home + "/sub");
  fs::create_directories(outside + "/a/b");
  fs::create_directories(extra);
  Touch(outside + "/secret");
  fs::create_symlink(home + "/sub", home + "/in-link");
  fs::create_symlink(outside, home + "/out-link");
  fs::create_symlink(outside + "/a/b", home + "/deep");
  fs::create_symlink(outside, extra + "/up");
  // This link points at itself, which can be created because the target is not looked up at that
  // time.
  fs::create_symlink(home + "/loop", home + "/loop");

  struct Case {
    std::string p;
    bool lexical;   // unprivileged: purely lexical
    bool followed;  // privileged: links followed too
  };
  // The columns differ where the text lies under a root but a link leads out of it or never ends;
  // a path refused lexically is refused in both. Siblings such as "kovrin2" would pass a plain
  // prefix comparison.
  const Case cases[] = {
      {home, true, true},
      {"", true, true},
      {"profiles/x.yaml", true, true},
      {home + "/sub/new-file", true, true},
      {home + "/../outside/secret", false, false},
      {"../outside/secret", false, false},
      {t / "kovrin-sibling/x", false, false},
      {t / "kovrin2", false, false},
      {"/etc/passwd", false, false},
      {"/", false, false},
      {extra + "/file", true, true},
      {extra, true, true},
      {home + "/in-link/x", true, true},
      {"in-link", true, true},
      {home + "/out-link/secret", true, false},  // the symlink escape
      {"out-link", true, false},
      {"deep/../secret", true, false},  // lexically home/secret, really outside/a/secret
      {extra + "/up/secret", true, false},
      {"loop/x", true, false},  // a link loop cannot be told safe
      {home + "/Sub/../x", true, true},
      {t / "KOVRIN/x", false, false},  // letter case matters
  };
  const path lexical(home, false, {extra, "relative"}, false);
  const path followed(home, false, {extra}, true);
  for (const auto& c : cases) {
    EXPECT_EQ(lexical.IsSafePath(c.p), c.lexical) << "lexical: " << c.p;
    EXPECT_EQ(followed.IsSafePath(c.p), c.followed) << "followed: " << c.p;
  }
  // The entry "relative" is not resolved against any directory, so an absolute path containing
  // that name stays outside.
  EXPECT_FALSE(lexical.IsSafePath(t / "relative/x"));
  EXPECT_TRUE(lexical.IsSafePath("relative/x"));  // joined to home, so under home

  // A home directory that is itself a link still holds its own files.
  const std::string linked_home = t / "home-link";
  fs::create_symlink(home, linked_home);
  // Requests resolve to places under the real home, not under home-link; they match because the
  // root is resolved as well.
  const path via_link(linked_home, false, {}, true);
  EXPECT_TRUE(via_link.IsSafePath("sub/x"));
  EXPECT_TRUE(via_link.IsSafePath(linked_home + "/in-link/y"));
  EXPECT_FALSE(via_link.IsSafePath("out-link/secret"));

  // Switched off: everything is safe.
  const path off(home, true, {}, false);
  EXPECT_TRUE(off.IsSafePath("/etc/shadow"));
  EXPECT_TRUE(off.IsSafePath("../../../x"));
}

TEST(Path, RelativeSafePathsEntryNeverMatches) {
  const path p("/h/kovrin", false, {"data", "./srv"}, false);
  // These texts name the places where "data" or "./srv" might be thought to lie: beside the home
  // directory, at the root, or under home.
  for (const char* s : {"/h/data/x", "data/x", "/srv/x", "srv/x"}) {
    // Relative texts are joined to the home directory, so only that root can match.
    EXPECT_EQ(p.IsSafePath(s), std::string_view(s).front() != '/') << s;
  }
  EXPECT_FALSE(p.IsSafePath("/data/x"));
}

// Lookups change file name values that belong to the whole process, so both hooks restore the
// defaults. Otherwise a name found in one test could become the fallback in the next.
class FileLookup : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    GeoIPFileName.Store("GeoIP.dat");
    GeoSiteFileName.Store("GeoSite.dat");
    ASNFileName.Store("ASN.mmdb");
    BundleKRSFileName.Store("BundleKRS.7z");
  }
  TempDir t_;
};

TEST_F(FileLookup, CaseInsensitiveInByteOrder) {
  const path p(t_.str(), false, {}, false);
  Touch(t_ / "country.mmdb");
  Touch(t_ / "GEOIP.DB");
  // Both files match a wanted name. "G" sorts before "c" in byte order, so GEOIP.DB wins although
  // MMDB lists Country.mmdb first.
  EXPECT_EQ(p.MMDB(), t_ / "GEOIP.DB");
  EXPECT_EQ(GeoIPFileName.Load(), "GEOIP.DB");

  fs::create_directory(t_ / "geosite.dat");  // directories never match
  // With the directory skipped there is no hit, and this path comes from the fallback name.
  EXPECT_EQ(p.GeoSite(), t_ / "GeoSite.dat");
  Touch(t_ / "GEOSITE.dat");
  EXPECT_EQ(p.GeoSite(), t_ / "GEOSITE.dat");
  EXPECT_EQ(GeoSiteFileName.Load(), "GEOSITE.dat");

  Touch(t_ / "bundlekrs.7Z");
  EXPECT_EQ(p.BundleKRS(), t_ / "bundlekrs.7Z");
}

TEST_F(FileLookup, FallbacksAndRememberedNames) {
  const path p(t_.str(), false, {}, false);
  // The directory exists but is empty, so the lookups give fallback paths to files that are not
  // there.
  EXPECT_EQ(p.MMDB(), t_ / "geoip.ivexdb");
  EXPECT_EQ(p.GeoSite(), t_ / "GeoSite.dat");
  EXPECT_EQ(p.GeoIP(), t_ / "GeoIP.dat");
  EXPECT_EQ(p.ASN(), t_ / "ASN.mmdb");

  Touch(t_ / "asn.MMDB");
  EXPECT_EQ(p.ASN(), t_ / "asn.MMDB");
  fs::remove(t_ / "asn.MMDB");
  EXPECT_EQ(p.ASN(), t_ / "asn.MMDB");  // the last name found stays

  Touch(t_ / "geoip.DAT");
  EXPECT_EQ(p.GeoIP(), t_ / "geoip.DAT");
  fs::remove(t_ / "geoip.DAT");
  EXPECT_EQ(p.GeoIP(), t_ / "GeoIP.dat");  // fixed fallback

  // A home directory that cannot be listed gives an empty path, not a fallback.
  const path missing(t_ / "missing", false, {}, false);
  EXPECT_EQ(missing.MMDB(), "");
  EXPECT_EQ(missing.ASN(), "");
}

}  // namespace
}  // namespace bk::constant
