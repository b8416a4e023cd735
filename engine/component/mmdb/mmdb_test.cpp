/*
 * Writes small generated databases to a temporary directory and checks what the readers return for
 * them. Two tests open their files directly, while the last goes through the shared instances,
 * which live as long as the process and therefore need explicit reloads. Where the mmdblookup tool
 * is installed, it reads the same files as an independent check on the test writer.
 */
#include "engine/component/mmdb/mmdb.h"

#include "engine/component/mmdb/test_writer.h"
#include "engine/constant/path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace bk::component::mmdb {
namespace {

using testing::Network;
using testing::Value;

// Dereferences the parse result unchecked, so s must be a valid address.
net::IpAddr Ip(std::string_view s) { return *net::IpAddr::Parse(s); }

class MmdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::path(::testing::TempDir()) / fmt::format("mmdb-{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const auto p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  std::filesystem::path dir_;
};

// What mmdblookup prints for a path in the record of ip, or "" when the
// tool is missing.
std::string MmdbLookup(const std::string& file, const std::string& ip, const std::string& path) {
  // Discarding stderr keeps the shell's message about a missing tool out of the test output;
  // nothing reaches stdout then, and the result is empty.
  const std::string cmd = fmt::format("mmdblookup --file '{}' --ip {} {} 2>/dev/null", file, ip, path);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

TEST_F(MmdbTest, CountryKindsAnswerAsStored) {
  const std::string maxmind = Write(
      "Country.mmdb",
      testing::BuildMmdb("GeoLite2-Country",
                         {{Ip("1.2.3.0"), 24, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("US")}})}})},
                          {Ip("2001:db8::"), 32, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("DE")}})}})}}));
  const std::string sing = Write("geoip.db", testing::BuildMmdb("sing-geoip", {{Ip("5.6.7.0"), 24, Value::Str("CN")}}));
  const std::string ivex = Write(
      "geoip.ivexdb",
      testing::BuildMmdb("Ivex-geoip0", {{Ip("9.9.9.0"), 24, Value::Array({Value::Str("hk"), Value::Str("cn")})},
                                         {Ip("9.9.8.0"), 24, Value::Str("jp")},
                                         {Ip("9.9.7.0"), 24, Value::U32(7)}}));
  // Only the MaxMind layout is lowercased: "US" becomes "us", while the sing-geoip "CN" stays as
  // stored. The Ivex type yields each text of an array in order, a single code for a plain text,
  // and none for the number 7.
  struct Case {
    std::string file, ip;
    std::vector<std::string> codes;
  } cases[] = {
      {maxmind, "1.2.3.4", {"us"}},   {maxmind, "2001:db8::1", {"de"}}, {maxmind, "8.8.8.8", {}},
      {sing, "5.6.7.8", {"CN"}},      {ivex, "9.9.9.9", {"hk", "cn"}}, {ivex, "9.9.8.1", {"jp"}},
      {ivex, "9.9.7.1", {}},          {ivex, "1.1.1.1", {}},
  };
  for (const auto& c : cases) {
    auto db = Database::Open(c.file);
    ASSERT_TRUE(db) << db.error().Message();
    IPReader r(*db, std::nullopt);
    EXPECT_EQ(r.LookupCode(Ip(c.ip)), c.codes) << c.file << " " << c.ip;
  }
  // The tool reads the same records (its output quotes text values).
  if (!MmdbLookup(maxmind, "1.2.3.4", "country iso_code").empty()) {
    EXPECT_NE(MmdbLookup(maxmind, "1.2.3.4", "country iso_code").find("\"US\""), std::string::npos);
    EXPECT_NE(MmdbLookup(sing, "5.6.7.8", "").find("\"CN\""), std::string::npos);
    const std::string list = MmdbLookup(ivex, "9.9.9.9", "");
    ASSERT_NE(list.find("\"hk\""), std::string::npos);
    EXPECT_LT(list.find("\"hk\""), list.find("\"cn\""));
  }
}

TEST_F(MmdbTest, AsnLayouts) {
  const std::string geolite = Write(
      "a.mmdb", testing::BuildMmdb("GeoLite2-ASN", {{Ip("8.8.8.0"), 24,
                                                     Value::Map({{"autonomous_system_number", Value::U32(15169)},
                                                                 {"autonomous_system_organization", Value::Str("GOOGLE")}})}}));
  // Here the number is a text with a prefix, and the second record is too short to hold one.
  const std::string ipinfo = Write(
      "b.mmdb", testing::BuildMmdb("ipinfo generic_asn_free.mmdb",
                                   {{Ip("1.1.1.0"), 24, Value::Map({{"asn", Value::Str("AS13335")}, {"name", Value::Str("Cloudflare")}})},
                                    {Ip("1.0.0.0"), 24, Value::Map({{"asn", Value::Str("A")}})}}));
  // An unknown type must give an empty number, unlike a GeoLite2-ASN miss, which gives "0".
  const std::string other = Write("c.mmdb", testing::BuildMmdb("Something-Else", {}));
  auto asn = [](const std::string& f, const char* ip) {
    return ASNReader(*Database::Open(f), std::nullopt).LookupASN(Ip(ip));
  };
  EXPECT_EQ(asn(geolite, "8.8.8.8").number, "15169");
  EXPECT_EQ(asn(geolite, "8.8.8.8").organization, "GOOGLE");
  EXPECT_EQ(asn(geolite, "9.9.9.9").number, "0");
  EXPECT_EQ(asn(geolite, "9.9.9.9").organization, "");
  EXPECT_EQ(asn(ipinfo, "1.1.1.1").number, "13335");
  EXPECT_EQ(asn(ipinfo, "1.1.1.1").organization, "Cloudflare");
  EXPECT_EQ(asn(ipinfo, "1.0.0.1").number, "");  // "asn" shorter than two characters
  EXPECT_EQ(asn(ipinfo, "7.7.7.7").number, "");
  EXPECT_EQ(asn(other, "8.8.8.8").number, "");
  if (!MmdbLookup(geolite, "8.8.8.8", "autonomous_system_number").empty()) {
    EXPECT_NE(MmdbLookup(geolite, "8.8.8.8", "autonomous_system_number").find("15169"), std::string::npos);
    EXPECT_NE(MmdbLookup(ipinfo, "1.1.1.1", "asn").find("\"AS13335\""), std::string::npos);
  }
}

TEST_F(MmdbTest, InstancesOpenLazilyAndSurviveBadFiles) {
  constant::SetHomeDir(dir_.string());
  // An earlier call in this process may have filled the slot from another directory; emptying it
  // makes the next call use the home directory just set.
  ReloadIP();
  // No file at all: empty answers and an error, the process goes on.
  auto missing = IPInstance();
  ASSERT_TRUE(missing->OpenError());
  EXPECT_TRUE(missing->LookupCode(Ip("1.2.3.4")).empty());
  EXPECT_FALSE(Verify((dir_ / "geoip.ivexdb").string()));

  Write("Country.mmdb", "not a database");
  ReloadIP();
  EXPECT_TRUE(IPInstance()->OpenError());
  EXPECT_FALSE(Verify((dir_ / "Country.mmdb").string()));

  // The type is sing-geoip although the file is named Country.mmdb, because the layout follows the
  // metadata and not the file name.
  Write("Country.mmdb", testing::BuildMmdb("sing-geoip", {{Ip("1.2.3.0"), 24, Value::Str("cn")}}));
  EXPECT_TRUE(IPInstance()->OpenError());  // still the reader opened first
  ReloadIP();
  auto good = IPInstance();
  EXPECT_FALSE(good->OpenError());
  EXPECT_EQ(good->LookupCode(Ip("1.2.3.4")), std::vector<std::string>{"cn"});
  // Compares pointers: a repeated call hands out the same reader object.
  EXPECT_EQ(IPInstance(), good);
  EXPECT_TRUE(Verify((dir_ / "Country.mmdb").string()));

  Write("ASN.mmdb", testing::BuildMmdb("GeoLite2-ASN", {}));
  ReloadASN();
  // The database holds no networks, so this is a miss. Getting "0" rather than an empty text shows
  // that the file opened and its type was recognised.
  EXPECT_EQ(ASNInstance()->LookupASN(Ip("1.1.1.1")).number, "0");
  // Empties both slots so that later users in this process do not get readers of files that
  // TearDown removes.
  ReloadIP();
  ReloadASN();
}

}  // namespace
}  // namespace bk::component::mmdb
