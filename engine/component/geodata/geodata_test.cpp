/*
 * Tests the geo data loaders, the matcher caches and the download step on small files built in
 * memory. Each test gets a fresh home directory and reset global state, writes the files it needs
 * there and then goes through the public functions. Downloads are played by a lambda that writes
 * prepared bytes, so no network is used. Cache hits are recognised by comparing matcher pointers.
 */
#include "engine/component/geodata/geodata.h"

#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/router/proto_reader.h"
#include "engine/component/mmdb/test_writer.h"
#include "engine/constant/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bk::component::geodata {
namespace {

using router::CIDR;
using router::Domain;

net::IpAddr Ip(std::string_view s) { return *net::IpAddr::Parse(s); }

Domain D(std::int32_t type, std::string value, std::vector<std::string> attrs = {}) {
  Domain d{type, std::move(value), {}};
  // The value is a plain true; the attribute filter compares keys only.
  for (auto& a : attrs) d.attribute.push_back({std::move(a), router::Domain_Attribute::TypedValueCase::kBoolValue, true, 0});
  return d;
}

// Without "CN" the file still parses but does not pass Verify, which is what the download test
// needs.
std::string SiteFile(bool with_cn = true) {
  router::GeoSiteList l;
  l.entry.push_back({"GOOGLE", {D(Domain::Domain_, "google.com")}});
  if (with_cn) {
    // The mixed "ads" and "Ads" check that attribute keys are matched without case. Of the three
    // entries two have that key, and only b.cn also has "cdn".
    l.entry.push_back({"CN", {D(Domain::Domain_, "example.cn", {"ads"}), D(Domain::Full, "a.cn"),
                              D(Domain::Domain_, "b.cn", {"Ads", "cdn"})}});
  }
  l.entry.push_back({"LAST", {D(Domain::Full, "last.test")}});
  return router::Encode(l);
}

std::string IpFile() {
  router::GeoIPList l;
  // The length is given because the address ends in a zero byte, where a plain C string would stop
  // after three bytes.
  l.entry.push_back({"US", {CIDR{std::string("\x08\x08\x08\x00", 4), 24}}, false});
  l.entry.push_back({"CN", {CIDR{std::string("\x01\x02\x03\x00", 4), 24}}, false});
  return router::Encode(l);
}

class GeoDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test runs going on at the same time, the counter the tests within
    // one run.
    home_ = std::filesystem::path(::testing::TempDir()) / fmt::format("geodata-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(home_);
    constant::SetHomeDir(home_.string());
    constant::GeoIPFileName.Store("GeoIP.dat");
    constant::GeoSiteFileName.Store("GeoSite.dat");
    // Settings and caches are global, so without this a test could get matchers loaded from
    // another test's files.
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
    std::filesystem::remove_all(home_);
  }
  void Put(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a loader opens it.
    std::ofstream((home_ / name).string(), std::ios::binary) << bytes;
  }
  bool Has(const std::string& name) const { return std::filesystem::exists(home_ / name); }

  std::filesystem::path home_;
  // Static because each test runs on a new fixture object.
  static inline int counter_ = 0;
};

TEST_F(GeoDataTest, BothLoadersFindEntriesIgnoringCase) {
  Put("GeoSite.dat", SiteFile());
  Put("GeoIP.dat", IpFile());
  for (const char* name : {"standard", "memconservative"}) {
    auto loader = GetGeoDataLoader(name);
    ASSERT_TRUE(loader);
    auto site = (*loader)->LoadGeoSite("cn");
    ASSERT_TRUE(site) << name << ": " << site.error().Message();
    ASSERT_EQ(site->size(), 3u);
    EXPECT_EQ((*site)[1].value, "a.cn");
    // The third entry, so the streaming search has to step over two others first.
    auto last = (*loader)->LoadSiteByPath("GeoSite.dat", "last");
    ASSERT_TRUE(last) << name;
    EXPECT_EQ(last->at(0).value, "last.test");
    auto ip = (*loader)->LoadGeoIP("cn");
    ASSERT_TRUE(ip) << name;
    EXPECT_EQ(ip->at(0).prefix, 24u);
  }
  auto bytes = (*GetGeoDataLoader("standard"))->LoadIPByBytes(IpFile(), "us");
  ASSERT_TRUE(bytes);
  auto mem_bytes = (*GetGeoDataLoader("memconservative"))->LoadIPByBytes(IpFile(), "us");
  // The memory-conserving loader searches a file by path and refuses data that is already in
  // memory.
  ASSERT_FALSE(mem_bytes);
  EXPECT_EQ(mem_bytes.error().Message(), "memConservative do not support LoadIPByBytes");
  auto memc = GetGeoDataLoader("memc");
  ASSERT_FALSE(memc);
  EXPECT_EQ(memc.error().Message(), "unable to locate GeoData loader memc");
}

TEST_F(GeoDataTest, LoaderErrors) {
  Put("GeoIP.dat", IpFile());
  auto standard = *GetGeoDataLoader("standard");
  auto mem = *GetGeoDataLoader("memconservative");
  EXPECT_EQ(standard->LoadGeoIP("zz").error().Message(), "country zz not found");
  EXPECT_EQ(mem->LoadGeoIP("zz").error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code zz not found in GeoIP.dat");
  // rfind with position 0 tests for a prefix; the rest of the message holds the path and the
  // system's error text.
  EXPECT_EQ(standard->LoadGeoSite("x").error().Message().rfind("failed to open file: GeoSite.dat, base error: open ", 0), 0u);
  const std::string path = (home_ / "GeoSite.dat").string();
  // The path appears twice because the failed open is wrapped by the search, which names the file
  // again.
  EXPECT_EQ(mem->LoadGeoSite("x").error().Message(),
            fmt::format("failed to decode geodata file: GeoSite.dat, base error: failed to open file: {}, base error: "
                        "open {}: no such file or directory",
                        path, path));
}

TEST_F(GeoDataTest, StreamingFallsBackOnOtherLayouts) {
  // Each entry puts its cidr field before its code.
  std::string file;
  for (auto [code, ip] : {std::pair{"US", "\x08\x08\x08\x00"}, std::pair{"CN", "\x01\x02\x03\x00"}}) {
    std::string inner;
    // Field 2 comes first, so the inner tag is 0x12 where the streaming search wants 0x0A. That
    // search fails, yet the load must still succeed.
    router::PutBytes(inner, 2, [&] {
      std::string c;
      // Four bytes are taken explicitly, since the address contains a zero.
      router::PutBytes(c, 1, std::string(ip, 4));
      router::PutTag(c, 2, 0);
      router::PutVarint(c, 24);
      return c;
    }());
    router::PutBytes(inner, 1, code);
    router::PutBytes(file, 1, inner);
  }
  Put("GeoIP.dat", file);
  auto r = (*GetGeoDataLoader("memconservative"))->LoadGeoIP("CN");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->at(0).ip, std::string("\x01\x02\x03\x00", 4));
  // A file cut inside an entry that is being skipped reads as "not found".
  Put("GeoIP.dat", IpFile().substr(0, 8));
  // Eight bytes end inside the US entry. Skipping the rest seeks past the end without an error,
  // and the next tag read finds no data.
  auto cut = (*GetGeoDataLoader("memconservative"))->LoadGeoIP("CN");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Message().find("country code CN not found in GeoIP.dat"), std::string::npos);
  // An entry length beyond the file is refused without allocating it.
  Put("GeoIP.dat", std::string("\x0a\xff\xff\xff\xff\x0f\x0a\x02" "CN", 10));
  // The five length bytes decode to 4294967295 in a file of 10. The literal is split before "CN"
  // because C would otherwise be read as another hex digit of the escape.
  auto huge = (*GetGeoDataLoader("memconservative"))->LoadGeoIP("CN");
  ASSERT_FALSE(huge);
}

TEST_F(GeoDataTest, SiteMatchersShareCacheAndNegate) {
  Put("GeoSite.dat", SiteFile());
  auto cn = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_TRUE((*cn)->ApplyDomain("x.example.cn"));
  EXPECT_TRUE((*cn)->ApplyDomain("a.cn"));
  // Equal pointers mean the same cached object: case is folded and an empty attribute list is
  // dropped before the key is made.
  EXPECT_EQ(*LoadGeoSiteMatcher("CN"), *cn);
  EXPECT_EQ(*LoadGeoSiteMatcher("cn@"), *cn);
  auto notcn = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(notcn);
  EXPECT_FALSE((*notcn)->ApplyDomain("a.cn"));
  EXPECT_TRUE((*notcn)->ApplyDomain("other.test"));

  auto ads = LoadGeoSiteMatcher("CN@Ads");
  ASSERT_TRUE(ads);
  EXPECT_EQ(*LoadGeoSiteMatcher("cn@ads"), *ads);
  // example.cn and b.cn; a.cn has no attributes.
  EXPECT_EQ((*ads)->Count(), 2);
  EXPECT_TRUE((*ads)->ApplyDomain("example.cn"));
  EXPECT_FALSE((*ads)->ApplyDomain("a.cn"));
  auto both = LoadGeoSiteMatcher("cn@ads@cdn");
  ASSERT_TRUE(both);
  // Attributes add up: only b.cn has both.
  EXPECT_EQ((*both)->Count(), 1);
  auto none = LoadGeoSiteMatcher("cn@nosuchattr");
  ASSERT_TRUE(none);
  // An unknown attribute gives an empty matcher, not an error.
  EXPECT_EQ((*none)->Count(), 0);
  EXPECT_FALSE((*none)->ApplyDomain("a.cn"));

  EXPECT_EQ(LoadGeoSiteMatcher("@ads").error().Message(), "empty listname in rule: @ads");
  EXPECT_EQ(LoadGeoSiteMatcher("").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Message(), "country code could not be empty");

  SetSiteMatcher("mph");
  // Needed because the cache key does not include the matcher kind; "cn" would otherwise return
  // the old object.
  ClearGeoSiteCache();
  auto mph = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(mph);
  // cn still holds the old matcher, so the new one can't have the same address by chance.
  EXPECT_NE(*mph, *cn);
  EXPECT_TRUE((*mph)->ApplyDomain("X.EXAMPLE.CN"));
}

TEST_F(GeoDataTest, FailedLoadsAreRetried) {
  // No file exists yet. The request below uses the same key after lowercasing, so it succeeds only
  // if this failure was not kept.
  auto missing = LoadGeoIPMatcher("cn");
  ASSERT_FALSE(missing);
  Put("GeoIP.dat", IpFile());
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_TRUE((*cn)->Match(Ip("1.2.3.4")));
  auto notcn = LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(notcn);
  EXPECT_FALSE((*notcn)->Match(Ip("1.2.3.4")));
  EXPECT_TRUE((*notcn)->Match(Ip("8.8.8.8")));
  EXPECT_EQ(LoadGeoIPMatcher("").error().Message(), "country code could not be empty");
}

TEST_F(GeoDataTest, InitDownloadsMissingAndReplacesInvalidFiles) {
  std::vector<std::string> fetched;
  // Served in order. A third download would make at() throw and so fail the test.
  std::vector<std::string> bodies = {SiteFile(false), SiteFile(true)};
  SetGeoSiteUrl("http://127.0.0.1:1/geosite.dat");
  SetDownloader([&](const std::string& url, const std::string& path) -> Status {
    fetched.push_back(url);
    // The url was recorded just above, so the count minus one is the index of this call's body.
    std::ofstream(path, std::ios::binary) << bodies.at(fetched.size() - 1);
    return Ok();
  });
  EXPECT_FALSE(Has("GeoSite.dat"));
  // The first body lacks "CN": it is removed and downloaded once more.
  ASSERT_TRUE(InitGeoSite());
  EXPECT_EQ(fetched.size(), 2u);
  EXPECT_TRUE(GeoSiteInUse());
  ASSERT_TRUE(InitGeoSite());
  // The second InitGeoSite found the file already checked and fetched nothing.
  EXPECT_EQ(fetched.size(), 2u);  // checked once
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("a.cn"));

  SetDownloader([](const std::string&, const std::string&) -> Status { return Fail("connection refused"); });
  std::filesystem::remove(home_ / "GeoSite.dat");
  // The earlier check does not cover a file that has since been removed: a new download is tried,
  // and its error reaches the caller.
  auto err = InitGeoSite();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "can't download GeoSite.dat: connection refused");
}

TEST_F(GeoDataTest, CountryDatabaseModeNeverTouchesGeoIPDat) {
  using mmdb::testing::Value;
  // The first download writes bytes that are no database, the second a valid one, so two calls
  // show that the broken file was replaced.
  int calls = 0;
  SetMmdbUrl("http://127.0.0.1:1/country.mmdb");
  SetDownloader([&](const std::string&, const std::string& path) -> Status {
    ++calls;
    std::ofstream(path, std::ios::binary)
        << (calls == 1 ? std::string("broken")
                       : mmdb::testing::BuildMmdb("sing-geoip", {{Ip("1.2.3.0"), 24, Value::Str("cn")}}));
    return Ok();
  });
  ASSERT_TRUE(InitGeoIP());
  EXPECT_EQ(calls, 2);
  // The country database has its own file, and GeoIP.dat is not created in this mode.
  EXPECT_FALSE(Has("GeoIP.dat"));
  EXPECT_TRUE(Has("geoip.ivexdb"));
  ASSERT_TRUE(InitGeoIP());
  // The database is already in place, so no third download happens.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace bk::component::geodata
