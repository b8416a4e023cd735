/*
 * Checks the city database from raw bytes up to the holder that reloads it. The parser tests build
 * a file in memory, with writeCityDB or byte by byte, then look up addresses or keys in the parsed
 * result, which keeps pointing into those bytes. The CityFile test goes through CityDatabase with
 * a real file in a temporary directory, and a fake clock moves past the one-second check interval
 * without sleeping.
 */
#include "core/citydb.h"

#include "engine/common/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace bk::core {
namespace {

// The view does not own the bytes, so the string must outlive the span and any cityDB parsed from
// it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 4> v4(int a, int b, int c, int d) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(d)};
}

const std::vector<CityTuple> kDict = {{"DE", "Berlin", "Berlin"}, {"FR", "Ile-de-France", "Paris"}};

TEST(CityDB, LookupWalksRunsFromTheIndex) {
  // Runs over /24 keys: [0x010200, +4) -> 0, gap, [0x010210, +1) -> 1.
  std::vector<CityRun> runs = {{0x010200, 4, 0}, {0x010210, 1, 1}};
  std::string file = writeCityDB(kDict, runs, {{0x20010db80000, 1, 1}}, /*indexEvery=*/2);
  auto db = parseCityDB(bytes(file));
  ASSERT_TRUE(db);
  struct Case {
    std::array<std::uint8_t, 4> addr;
    std::optional<std::string> city;
  };
  for (const auto& c : std::vector<Case>{
           {v4(1, 2, 0, 9), "Berlin"},
           {v4(1, 2, 3, 255), "Berlin"},
           {v4(1, 2, 4, 0), std::nullopt},   // in the gap before a later run
           {v4(1, 2, 16, 1), "Paris"},       // reached by walking past the first run
           {v4(1, 2, 17, 0), std::nullopt},  // past the last run
           {v4(1, 1, 0, 0), std::nullopt},   // below every index cell
       }) {
    auto t = db->lookup(c.addr);
    EXPECT_EQ(t.has_value(), c.city.has_value());
    if (t && c.city) {
      EXPECT_EQ(t->city, *c.city);
    }
  }
  std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  ASSERT_TRUE(db->lookup(mapped));
  EXPECT_EQ(db->lookup(mapped)->code, "DE");
  // The 0xab is the seventh byte, just outside the 48-bit key, so it must not affect the match.
  std::array<std::uint8_t, 16> six{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0xab};
  ASSERT_TRUE(db->lookup(six));
  EXPECT_EQ(db->lookup(six)->region, "Ile-de-France");
}

TEST(CityDB, IndexCellOverridesTheRunGap) {
  // Two runs; the second's gap field (5) disagrees with its index cell
  // (0x200): a walk that enters through the index must use the cell.
  std::string file = "BKCITY01";
  // The explicit lengths are needed because the literals hold zero bytes, at which a plain C
  // string would end.
  file += std::string("\x02\x02\x00", 3);
  // The literal is split after \x01 because a hex escape swallows every hex digit that follows it,
  // and B is one.
  file += std::string("DE\x01" "B" "\x01" "b", 6);
  file += std::string("FR\x01" "P" "\x01" "p", 6);
  file += std::string("\x80\x02\x02\x00", 4);  // start 0x100, length 2, value 0
  file += std::string("\x05\x02\x01", 3);       // gap 5, length 2, value 1
  // Numbers are uvarints, low seven bits first: 80 02 is 2 * 128 = 0x100 and 80 04 is 0x200.
  // Offset 4 is where the second run begins, after the four bytes of the first.
  file += std::string("\x02\x80\x02\x00\x80\x04\x04", 7);  // (0x100, 0), (0x200, 4)
  file += std::string("\x00\x00", 2);            // no IPv6 runs, no index
  auto db = parseCityDB(bytes(file));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->v4.lookup(0x200), 1u);
  EXPECT_EQ(db->v4.lookup(0x201), 1u);
  EXPECT_FALSE(db->v4.lookup(0x202));
  EXPECT_EQ(db->v4.lookup(0x101), 0u);
  // Walking from the first entry, the second run starts at 0x102 + 5.
  EXPECT_FALSE(db->v4.lookup(0x105));
  EXPECT_EQ(db->tupleAt(1)->code, "FR");
}

TEST(CityDB, DamagedFilesAreRejected) {
  std::string good = writeCityDB(kDict, {{0x010200, 4, 0}}, {}, 1);
  std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"bad magic", "BKCITY02" + good.substr(8)},
      {"ends inside the dictionary", good.substr(0, 20)},
      {"huge dictionary count", std::string("BKCITY01") + "\xff\xff\xff\xff\x0f" + "\x00\x00"},
      {"index count beyond the bytes", good.substr(0, good.size() - 3) + "\x7f"},
      {"overlong uvarint", std::string("BKCITY01") + std::string(10, '\xff') + "\x01"},
  };
  for (const auto& [name, file] : bad) EXPECT_FALSE(parseCityDB(bytes(file))) << name;
  // Every truncation of a good file is refused or parses without reading
  // past its end (the sanitizer build checks the latter).
  for (std::size_t n = 0; n < good.size(); ++n) (void)parseCityDB(bytes(good.substr(0, n)));
}

class CityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("bkcity-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "bkcity.bin").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& content) {
    std::string tmp = path_ + ".tmp";
    // Written beside the target and renamed over it, so a mapping of the old file stays intact;
    // rewriting in place would change or cut the bytes under it.
    std::ofstream(tmp, std::ios::binary) << content;
    std::filesystem::rename(tmp, path_);
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(CityFile, ReplacedFileIsPickedUpAfterOneSecondAndBrokenOneKeepsOldData) {
  ScopedFakeClock clock;
  CityDatabase db([this] { return path_; });
  EXPECT_FALSE(db.lookupCity(v4(1, 2, 3, 4))) << "no file yet";

  write(writeCityDB(kDict, {{0x010203, 1, 0}}, {}, 1));
  // The clock has not moved since the failed lookup, so an absent file must not hold back the next
  // check.
  ASSERT_TRUE(db.lookupCity(v4(1, 2, 3, 4)));
  EXPECT_EQ(db.lookupCity(v4(1, 2, 3, 4))->city, "Berlin");

  // The key stays the same but now maps to dictionary index 1, so seeing Caen takes both the new
  // runs and the new dictionary.
  write(writeCityDB({{"FR", "Normandie", "Rouen"}, {"FR", "x", "Caen"}}, {{0x010203, 1, 1}}, {}, 1));
  EXPECT_EQ(db.lookupCity(v4(1, 2, 3, 4))->city, "Berlin") << "checked less than 1 s ago";
  clock->Advance(std::chrono::milliseconds(1100));
  EXPECT_EQ(db.lookupCity(v4(1, 2, 3, 4))->city, "Caen");

  write("BKCITY01 broken and longer than before");
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(db.lookupCity(v4(1, 2, 3, 4)));
  EXPECT_EQ(db.lookupCity(v4(1, 2, 3, 4))->city, "Caen");

  write("");
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(db.lookupCity(v4(1, 2, 3, 4))->city, "Caen") << "an empty file cannot be mapped";

  std::filesystem::remove(path_);
  clock->Advance(std::chrono::seconds(2));
  EXPECT_FALSE(db.lookupCity(v4(1, 2, 3, 4))) << "a removed file drops the database";
}

TEST(CityDB, NoHomeDirectoryMeansNoDatabase) {
  CityDatabase db([] { return std::string(); });
  EXPECT_FALSE(db.lookupCity(v4(1, 2, 3, 4)));
}

}  // namespace
}  // namespace bk::core
