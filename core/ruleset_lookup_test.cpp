/*
 * Exercises rule-set lookup through its JSON handlers, against small 7z archives built on the spot
 * in a temporary home directory. The fixture compiles four tiny rule sets from text, and a test
 * packs what it needs before expecting matches, because preparing and looking up both start from
 * the archive on disk. The home directory, config source, resolver and scan observer are
 * process-wide, so whatever a test installs has to be removed before the next one runs.
 */
#include "core/ruleset_lookup.h"

#include "engine/constant/path.h"
#include "engine/rules/provider/krs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/await_sync.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio.hpp>

#include <filesystem>
#include <fstream>

namespace bk::core {
namespace {

using support::AwaitSync;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using rules::provider::RuleBehavior;
using rules::provider::RuleFormat;

// Uses EXPECT because ASSERT needs a void function; after a failed conversion the caller still
// gets whatever is in out.
std::string krs(const std::string& text, RuleBehavior b) {
  std::string out;
  auto st = rules::provider::ConvertToKrs(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), b,
      RuleFormat::TextRule, out);
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

struct Entry {
  std::string name;
  std::string data;
  bool dir = false;
};

// libarchive needs path, type and size set before the header is written, and the header before the
// data. A failed ASSERT leaves only this helper, so the calling test carries on.
void write7z(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, e.dir ? 0755 : 0644);
    archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing finishes the archive on disk, so a handler can read it only after this call.
  archive_write_close(a);
  archive_write_free(a);
}

class KrsLookup : public ::testing::Test {
 protected:
  // The old home is saved before the redirect so that TearDown can put it back.
  void SetUp() override {
    home_ = support::TempDir::Create("krs-home").value();
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(home_->str());
    google_ = krs("+.google.com\n+.youtube.com\n", RuleBehavior::Domain);
    cn_ = krs("+.cn\n+.baidu.com\n", RuleBehavior::Domain);
    private_ = krs("10.0.0.0/8\n192.168.0.0/16\nfd00::/8\n", RuleBehavior::IPCIDR);
    cnip_ = krs("1.0.1.0/24\n", RuleBehavior::IPCIDR);
  }
  void TearDown() override {
    setKrsConfigSource(nullptr);
    setKrsScanObserverForTest(nullptr);
    constant::SetHomeDir(oldHome_);
  }
  std::string bundle() const { return home_->Sub("BundleKRS.7z"); }
  // Nine entries, of which four should come out as rule sets. The directory, the text file and the
  // three paths that are absolute or climb with ".." must not add to the counts.
  void writeFixture() {
    write7z(bundle(), {
                          {"geosite", "", true},
                          {"geosite/google.krs", google_},
                          {"geosite/cn.krs", cn_},
                          {"geoip/private.krs", private_},
                          {"geoip/cn.krs", cnip_},
                          {"geosite/readme.txt", "not a rule set"},
                          {"../escape.krs", google_},
                          {"/abs.krs", google_},
                          {"geosite/../../up.krs", google_},
                      });
  }
  // Goes through the same JSON text a caller would send, so argument decoding and result encoding
  // are covered too.
  nlohmann::json lookup(const std::string& target, bool resolve = false) {
    nlohmann::json p{{"target", target}, {"resolve", resolve}};
    return nlohmann::json::parse(AwaitSync(HandleKrsLookup(p.dump())));
  }
  std::unique_ptr<support::TempDir> home_;
  std::string oldHome_, google_, cn_, private_, cnip_;
};

TEST_F(KrsLookup, PrepareExtractsOncePerVersionAndSkipsTraversal) {
  // Must run before the archive exists. The lookup below reports the same error, which shows that
  // it prepares the files itself.
  auto missing = nlohmann::json::parse(AwaitSync(HandleKrsPrepare()));
  EXPECT_EQ(missing["error"], "missing");
  EXPECT_EQ(lookup("google.com")["error"], "missing");

  writeFixture();
  auto first = nlohmann::json::parse(AwaitSync(HandleKrsPrepare()));
  EXPECT_EQ(first["error"], "");
  EXPECT_EQ(first["extracted"], true);
  EXPECT_EQ(first["geosite"], 2);
  EXPECT_EQ(first["geoip"], 2);
  EXPECT_GT(first["elapsed"].get<double>(), 0.0);
  // The archive is unchanged, so the version matches and nothing is unpacked, yet the counts are
  // still filled in.
  auto second = nlohmann::json::parse(AwaitSync(HandleKrsPrepare()));
  EXPECT_EQ(second["extracted"], false);
  EXPECT_EQ(second["version"], first["version"]);
  EXPECT_EQ(second["geosite"], 2);

  // Only the rule sets, only beneath the extraction directory.
  std::vector<std::string> all;
  for (auto& e : fs::recursive_directory_iterator(home_->str())) {
    all.push_back(fs::relative(e.path(), home_->str()).generic_string());
  }
  // Directory iteration has no fixed order, so the paths are sorted before the comparison.
  std::sort(all.begin(), all.end());
  // The whole tree is compared, so a stray file anywhere under the home directory fails the test,
  // including one that climbed out of "toolbox/krs".
  EXPECT_EQ(all, (std::vector<std::string>{"BundleKRS.7z", "toolbox", "toolbox/krs", "toolbox/krs/.version",
                                           "toolbox/krs/geoip", "toolbox/krs/geoip/cn.krs",
                                           "toolbox/krs/geoip/private.krs", "toolbox/krs/geosite",
                                           "toolbox/krs/geosite/cn.krs", "toolbox/krs/geosite/google.krs"}));
  // The listing above stops at the home directory; this looks one level higher.
  EXPECT_FALSE(fs::exists(home_->Sub("../escape.krs")));

  // Another archive of another size: a new version, extracted again.
  write7z(bundle(), {{"geosite/google.krs", google_}});
  auto third = nlohmann::json::parse(AwaitSync(HandleKrsPrepare()));
  EXPECT_EQ(third["extracted"], true);
  EXPECT_NE(third["version"], first["version"]);
  // The new archive holds one set. Counts of 1 and 0 instead of 2 and 2 show that files from the
  // previous version are gone, not merged.
  EXPECT_EQ(third["geosite"], 1);
  EXPECT_EQ(third["geoip"], 0);
  // A sidecar names the version.
  std::ofstream(bundle() + ".version") << " v42 \n";
  // The stream above is a temporary, so its text is flushed before this call. The archive itself
  // has not changed; the version comes from the sidecar with its surrounding blanks trimmed.
  EXPECT_EQ(nlohmann::json::parse(AwaitSync(HandleKrsPrepare()))["version"], "v42");
}

TEST_F(KrsLookup, TargetsAndReferences) {
  writeFixture();
  setKrsConfigSource([] {
    // The rule line has stray blanks and a capital, and the path a leading "./"; both must still
    // be recognised as "google" and "geoip/private.krs".
    return std::optional<KrsConfigRefs>(KrsConfigRefs{{"GEOSITE, Google ,Proxy", "MATCH,DIRECT"}, {"./geoip/private.krs"}});
  });
  // Scheme, user, port, path and query are all stripped and the host is lower-cased before
  // matching.
  auto d = lookup("https://user@WWW.Google.com:443/path?q=1");
  EXPECT_EQ(d["host"], "www.google.com");
  EXPECT_EQ(d["ips"], nlohmann::json::array());
  ASSERT_EQ(d["matches"].size(), 1u) << d.dump();
  EXPECT_EQ(d["matches"][0]["file"], "geosite/google.krs");
  EXPECT_EQ(d["matches"][0]["kind"], "geosite");
  EXPECT_EQ(d["matches"][0]["name"], "google");
  // Counts the rules in the set, not the hits: google.krs holds two suffixes and only one of them
  // matches here.
  EXPECT_EQ(d["matches"][0]["count"], 2);
  EXPECT_EQ(d["matches"][0]["via"], "www.google.com");
  EXPECT_EQ(d["matches"][0]["referenced"], true);

  auto ip = lookup("10.1.2.3");
  EXPECT_EQ(ip["host"], "");
  EXPECT_EQ(ip["ips"], nlohmann::json::array({"10.1.2.3"}));
  ASSERT_EQ(ip["matches"].size(), 1u) << ip.dump();
  EXPECT_EQ(ip["matches"][0]["file"], "geoip/private.krs");
  EXPECT_EQ(ip["matches"][0]["referenced"], true);

  // Brackets separate an IPv6 address from its port; fd00::1 lies in fd00::/8.
  EXPECT_EQ(lookup("[fd00::1]:443")["matches"].size(), 1u);
  auto hp = lookup("www.baidu.com:80");
  EXPECT_EQ(hp["host"], "www.baidu.com");
  ASSERT_EQ(hp["matches"].size(), 1u);
  // geosite/cn.krs matches but is not named by the config source installed above.
  EXPECT_EQ(hp["matches"][0]["referenced"], false);
  EXPECT_EQ(lookup("nothing.example")["matches"], nlohmann::json::array());
  // In turn: empty, an inner blank, a port that is not a number, an unclosed bracket and an empty
  // label.
  for (const char* bad : {"", "a b", "host:port", "[::1", "a..b"}) EXPECT_EQ(lookup(bad)["error"], "invalid") << bad;

  // Resolving: the addresses are scanned as well.
  setKrsResolver([](std::string) -> asio::awaitable<Result<std::vector<net::IpAddr>>> {
    co_return std::vector<net::IpAddr>{*net::IpAddr::Parse("1.0.1.7"), *net::IpAddr::Parse("10.0.0.1")};
  });
  auto r = lookup("www.baidu.com", true);
  // TearDown does not reset the resolver, so it is removed here, ahead of the ASSERT that could
  // end the test early.
  setKrsResolver(nullptr);
  EXPECT_EQ(r["ips"], nlohmann::json::array({"1.0.1.7", "10.0.0.1"}));
  // Two geoip hits and one geosite hit, ordered by file; via tells which address or host caused
  // each.
  ASSERT_EQ(r["matches"].size(), 3u) << r.dump();
  EXPECT_EQ(r["matches"][0]["file"], "geoip/cn.krs");
  EXPECT_EQ(r["matches"][0]["via"], "1.0.1.7");
  EXPECT_EQ(r["matches"][1]["via"], "10.0.0.1");
  EXPECT_EQ(r["matches"][2]["file"], "geosite/cn.krs");
}

TEST_F(KrsLookup, CancelEndsWithPartialMatches) {
  std::vector<Entry> entries;
  constexpr int kFiles = 40;
  // Zero padding keeps name order equal to numeric order; without it "g10" would sort before "g2"
  // and the order check below would mean nothing.
  for (int i = 0; i < kFiles; ++i) entries.push_back({fmt::format("geosite/g{:02}.krs", i), google_});
  write7z(bundle(), entries);
  std::atomic<int> seen{0};
  setKrsScanObserverForTest([&](std::size_t) {
    // The workers may call this at the same time, so the counter is atomic, and comparing with
    // exactly 3 sends a single cancel.
    if (++seen == 3) HandleCancelKrsLookup();
  });
  auto r = lookup("google.com");
  EXPECT_EQ(r["error"], "");
  // Every file matches google.com, so the three finished before the cancel give at least three
  // matches, while fewer than 40 proves the scan stopped early.
  EXPECT_GE(r["matches"].size(), 3u);
  EXPECT_LT(r["matches"].size(), static_cast<std::size_t>(kFiles));
  // The matches are still in file order.
  std::vector<std::string> files;
  for (const auto& m : r["matches"]) files.push_back(m["file"]);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  // A later lookup is not affected by the earlier cancel.
  setKrsScanObserverForTest(nullptr);
  EXPECT_EQ(lookup("google.com")["matches"].size(), static_cast<std::size_t>(kFiles));
}

TEST_F(KrsLookup, Dump) {
  writeFixture();
  AwaitSync(HandleKrsPrepare());
  // A leading "./" is accepted, as in the config's bundle paths.
  std::string g = AwaitSync(HandleKrsDump("./geosite/google.krs"));
  EXPECT_NE(g.find("google.com"), std::string::npos) << g;
  EXPECT_NE(g.find("youtube.com"), std::string::npos) << g;
  std::string ip = AwaitSync(HandleKrsDump("geoip/private.krs"));
  EXPECT_NE(ip.find("10.0.0.0/8"), std::string::npos) << ip;
  // Climbing paths, an absolute path, a wrong extension and an absent file all give an empty text
  // from the handler; the reason is visible only through dumpKrs, checked below.
  for (const char* bad : {"../BundleKRS.7z", "../x.krs", "/etc/x.krs", "geosite/readme.txt", "geosite/none.krs"}) {
    EXPECT_EQ(AwaitSync(HandleKrsDump(bad)), "") << bad;
  }
  EXPECT_EQ(dumpKrs(krsExtractDir(), "../x.krs").error().Message(), "invalid krs path");
}

}  // namespace
}  // namespace bk::core
