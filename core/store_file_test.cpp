/*
 * Tests the store file container at three levels: whole files on disk, the image in memory, and
 * the mask and generator beneath it. File tests work in a directory named after the process and
 * the test, which the fixture removes before and after each run. The mask and generator tests use
 * fixed inputs and no disk, so their results can be compared exactly.
 */
#include "core/store_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace bk::core {
namespace {

namespace fs = std::filesystem;

class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's files.
    dir_ = fs::temp_directory_path() / ("bkstore-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(StoreFile, SameRecordTwiceGivesDifferentFilesThatReadBack) {
  nlohmann::json rec = {{"k", {{"t", 1}, {"d", "{\"a\": 1}"}}}, {"z", {{"t", -5}, {"d", ""}}}};
  std::string a = (dir_ / "sub" / "a.dat").string(), b = (dir_ / "sub" / "b.dat").string();
  ASSERT_TRUE(writeStoreFile(a, rec));
  ASSERT_TRUE(writeStoreFile(b, rec));
  // The random bytes in each header start a different keystream, so equal records must still
  // differ on disk.
  EXPECT_NE(read(a), read(b));
  EXPECT_EQ(read(a).substr(0, 5), std::string("TVST\x01"));
  for (const auto& p : {a, b}) {
    nlohmann::json got;
    ASSERT_TRUE(readStoreFile(p, got));
    EXPECT_EQ(got, rec);
  }
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The rename must have used up the temporary file.
  EXPECT_FALSE(fs::exists(a + ".tmp"));
}

TEST_F(StoreFile, DamagedFilesReadAsAbsent) {
  auto image = encodeStore(nlohmann::json{{"x", 1}});
  ASSERT_TRUE(image);
  std::string good = *image;
  std::string version2 = good;
  version2[4] = 2;
  std::string badMagic = good;
  badMagic[1] = 'W';
  // The header is 4 + 1 + 8 = 13 bytes, so the first case has a complete header and no payload at
  // all.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"header only", good.substr(0, 13)},
      {"version 2", version2},
      {"magic", badMagic},
      {"cut inside payload", good.substr(0, good.size() - 1)},
      {"short", "TVST"},
  };
  for (const auto& [name, bytes] : cases) {
    nlohmann::json v;
    EXPECT_FALSE(decodeStore(bytes, v)) << name;
  }
  nlohmann::json v;
  EXPECT_TRUE(decodeStore(good, v));
  EXPECT_FALSE(readStoreFile((dir_ / "missing").string(), v));
}

TEST(StoreMask, IsItsOwnInverseWithOneKeystreamAcrossChunks) {
  std::array<std::uint8_t, 8> rnd = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> payload(5000);
  // The pattern wraps at 256: i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto masked = payload;
  storeMask(rnd, masked);
  EXPECT_NE(masked, payload);
  // A prefix masked alone equals the prefix of the whole: the keystream
  // does not restart at 4096.
  std::vector<std::uint8_t> head(payload.begin(), payload.begin() + 4100);
  storeMask(rnd, head);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), masked.begin()));
  storeMask(rnd, masked);
  EXPECT_EQ(masked, payload);
}

TEST(ChaCha8Rand, ReseedsWithoutRepeatingAndIsDeterministic) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>('A' + i);
  ChaCha8Rand a(seed), b(seed);
  std::set<std::uint64_t> seen;
  // Past two reseeds (each 124 outputs per 4 blocks).
  for (int i = 0; i < 1000; ++i) {
    // Equal seeds must agree at every step, while the set shows that no value came twice, even
    // across a reseed.
    std::uint64_t v = a.next();
    EXPECT_EQ(v, b.next());
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace bk::core
