/*
 * Checks the cache file from its byte encoding up to its lock. Two plain tests work on the
 * MessagePack records in memory; the fixture tests then write through an open CacheFile in a
 * temporary directory and read back, at times reopening the path or storing raw bytes to imitate a
 * damaged entry. A fake clock drives the ages that decide storage eviction. The lock is tested
 * twice, within the process and from a second process, which is this same binary started again
 * with an environment variable naming the file.
 */
#include "engine/component/profile/cachefile/cachefile.h"

#include "engine/component/profile/cachefile/msgpack.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bk::component::profile::cachefile {
namespace {

using namespace std::chrono_literals;

// Embedded NULs would cut a literal short here, since string_view measures it up to the first one.
std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Each test gets its own directory and database, but "store-selected" is process-wide and has to
// be put back by hand.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::TempDir::Create("cachefile").value();
    path_ = dir_->Sub("cache.db");
    cache_ = CacheFile::Open(path_);
    ASSERT_TRUE(cache_->HasDB());
  }
  // Runs even after a failed assertion, so a test that stops while the switch is off can't disturb
  // the next one.
  void TearDown() override { SetStoreSelected(true); }
  // Lists which of k0 to k3 still exist, in that order, so an eviction test can compare the
  // survivors in one expectation.
  std::vector<std::string> StorageKeys() {
    std::vector<std::string> keys;
    for (int i = 0; i < 4; ++i)
      if (cache_->GetStorage("k" + std::to_string(i))) keys.push_back("k" + std::to_string(i));
    return keys;
  }

  // Declared first, so the fake time is in force before SetUp opens the file. Members go in
  // reverse order, which releases cache_ before dir_ is destroyed.
  ScopedFakeClock clock_;
  std::unique_ptr<support::TempDir> dir_;
  std::string path_;
  CacheFilePtr cache_;
};

// One case per wire form. 1s fits 32 bits with no nanoseconds and takes 4 bytes. With 5ns the
// value is 5 << 34 | 1, which is 0x1400000001 and needs 8. A negative time needs the 12-byte form,
// whose seconds are signed.
TEST(MsgpackTest, TimestampForms) {
  struct Case {
    SysTime t;
    std::vector<std::uint8_t> wire;
  } cases[] = {
      {SysTime(1s), {0xd6, 0xff, 0, 0, 0, 1}},
      {SysTime(1s + 5ns), {0xd7, 0xff, 0, 0, 0, 0x14, 0, 0, 0, 1}},
      {SysTime(-1s), {0xc7, 12, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    msgpack::Writer w;
    w.Timestamp(c.t);
    EXPECT_EQ(w.Bytes(), c.wire);
    msgpack::Reader r(c.wire);
    EXPECT_EQ(r.Timestamp().value(), c.t);
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(MsgpackTest, RecordsRoundTripAndSkipUnknownFields) {
  EtagWithHash e{utils::MakeHash(std::string_view("content")), "\"abc\"", SysTime(1'700'000'000s + 123ns)};
  auto wire = EncodeEtagWithHash(e);
  // {"Hash": bin8 16, ...}
  EXPECT_EQ(wire[0], 0x83);
  // Byte 0 is the map head, byte 1 the head of the text "Hash" and bytes 2 to 5 its letters, so
  // the value's code sits at 6.
  EXPECT_EQ(wire[6], 0xc4);
  EtagWithHash back;
  ASSERT_TRUE(DecodeEtagWithHash(wire, back));
  EXPECT_TRUE(back.Hash.Equal(e.Hash));
  EXPECT_EQ(back.ETag, e.ETag);
  EXPECT_EQ(back.Time, e.Time);

  // A hand-made record with a nested map under an unknown key placed first: decoding must step
  // over the whole value, or "Data" would be read from the wrong position.
  msgpack::Writer w;
  w.Map(3);
  w.Str("Extra");
  w.Map(1);
  w.Str("x");
  w.Bin(B("yy"));
  w.Str("Data");
  w.Bin(B("payload"));
  w.Str("Time");
  w.Timestamp(SysTime(2s));
  auto d = DecodeStorageData(w.Bytes());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Data, B("payload"));
  EXPECT_EQ(d->Time, SysTime(2s));

  // A truncated record keeps what was read before the cut.
  wire.resize(wire.size() - 3);
  // The three lost bytes belong to the timestamp at the end, so Hash and ETag are complete even
  // though the decode reports failure.
  EtagWithHash part;
  EXPECT_FALSE(DecodeEtagWithHash(wire, part));
  EXPECT_TRUE(part.Hash.Equal(e.Hash));
  EXPECT_EQ(part.ETag, e.ETag);
}

TEST_F(CacheFileTest, Buckets) {
  cache_->SetSelected("proxy", "hk-1");
  // An empty proxy name is a real entry and must come back in the map, not count as absent.
  cache_->SetSelected("auto", "");
  EXPECT_EQ(cache_->SelectedMap().value(), (std::map<std::string, std::string>{{"auto", ""}, {"proxy", "hk-1"}}));
  SetStoreSelected(false);
  // Written while the switch is off, so it must be missing once the switch is on again; this tells
  // a dropped write from a merely hidden one.
  cache_->SetSelected("other", "x");
  EXPECT_FALSE(cache_->SelectedMap());
  SetStoreSelected(true);
  EXPECT_EQ(cache_->SelectedMap()->count("other"), 0u);

  EXPECT_EQ(cache_->GetSubscriptionInfo("sub"), "");
  cache_->SetSubscriptionInfo("sub", "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(cache_->GetSubscriptionInfo("sub"), "upload=1; download=2; total=3; expire=4");

  // A missing URL gives a default record, recognised by its invalid hash, and no error.
  EXPECT_FALSE(cache_->GetETagWithHash("https://x/a").Hash.IsValid());
  EXPECT_EQ(cache_->GetETagWithHash("https://x/a").ETag, "");
  EtagWithHash e{utils::MakeHash(std::string_view("a")), "W/\"1\"", DefaultClock().Now()};
  cache_->SetETagWithHash("https://x/a", e);
  auto got = cache_->GetETagWithHash("https://x/a");
  EXPECT_TRUE(got.Hash.Equal(e.Hash));
  EXPECT_EQ(got.ETag, "W/\"1\"");
  EXPECT_EQ(got.Time, e.Time);

  // Everything survives a reopen.
  cache_.reset();
  cache_ = CacheFile::Open(path_);
  ASSERT_TRUE(cache_->HasDB());
  EXPECT_EQ(cache_->SelectedMap()->at("proxy"), "hk-1");
  EXPECT_EQ(cache_->GetETagWithHash("https://x/a").ETag, "W/\"1\"");
}

// Both limits are inclusive: a 64-byte key and a payload of exactly 1 MiB are stored, one byte
// more of either is refused without a report to the caller.
TEST_F(CacheFileTest, StorageKeyAndPayloadLimits) {
  const std::string k64(64, 'k'), k65(65, 'k');
  cache_->SetStorage(k64, B("v"));
  EXPECT_EQ(cache_->GetStorage(k64).value(), B("v"));
  cache_->SetStorage(k65, B("v"));
  EXPECT_FALSE(cache_->GetStorage(k65));
  std::vector<std::uint8_t> mib(kStorageMaxBytes, 'x');
  cache_->SetStorage("big", mib);
  EXPECT_EQ(cache_->GetStorage("big")->size(), kStorageMaxBytes);
  EXPECT_FALSE(cache_->GetStorage(k64));  // evicted to make room
  mib.push_back('x');
  cache_->SetStorage("bigger", mib);
  EXPECT_FALSE(cache_->GetStorage("bigger"));
  cache_->DeleteStorage("big");
  EXPECT_FALSE(cache_->GetStorage("big"));
}

// Traced in KiB against the limit of 1024: 400 + 400 fits, adding 300 makes 1100, so k0 goes and
// 700 remain. Adding 600 makes 1300, so k1 goes and 900 remain. Rewriting k3 must stay at 900;
// counting its old 600 as well would give 1500 and wrongly push out k2.
TEST_F(CacheFileTest, StorageEvictsOldestThenSmallerKey) {
  std::vector<std::uint8_t> kb300(300 * 1024, 'a'), kb400(400 * 1024, 'b'), kb600(600 * 1024, 'c');
  // k1 and k0 share a time: the smaller key goes first.
  cache_->SetStorage("k1", kb400);
  cache_->SetStorage("k0", kb400);
  clock_->Advance(1s);
  cache_->SetStorage("k2", kb300);
  EXPECT_EQ(StorageKeys(), (std::vector<std::string>{"k1", "k2"}));
  // 600 KiB beside 700 KiB: the oldest goes until it fits.
  clock_->Advance(1s);
  cache_->SetStorage("k3", kb600);
  EXPECT_EQ(StorageKeys(), (std::vector<std::string>{"k2", "k3"}));
  // A new value for an existing key does not count its old size.
  cache_->SetStorage("k3", kb600);
  EXPECT_EQ(StorageKeys(), (std::vector<std::string>{"k2", "k3"}));
}

TEST_F(CacheFileTest, StorageEntryLimit) {
  // The bucket is filled to its limit by PutMany with ready-encoded records, which also lets each
  // entry carry a time of its own, one second apart.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
  for (std::size_t i = 0; i < kStorageMaxEntries; ++i) {
    // Entry 0 is the oldest.
    StorageData d{B("v"), DefaultClock().Now() + std::chrono::seconds(i)};
    entries.emplace_back(fmt::format("e{:05}", i), EncodeStorageData(d));
  }
  ASSERT_TRUE(cache_->PutMany(kBucketStorage, entries));
  // Moves past the newest seeded time, so the writes below are younger than all seeded entries.
  clock_->Advance(std::chrono::seconds(kStorageMaxEntries + 1));
  cache_->SetStorage("e00005", B("new value"));  // an existing key: nothing goes
  EXPECT_TRUE(cache_->GetStorage("e00000"));
  // One entry over the limit costs exactly one: e00000 goes and e00001 stays.
  cache_->SetStorage("fresh", B("v"));
  EXPECT_FALSE(cache_->GetStorage("e00000"));
  EXPECT_TRUE(cache_->GetStorage("e00001"));
  EXPECT_TRUE(cache_->GetStorage("fresh"));
}

// Put stores raw bytes, bypassing the record encoding. 0xc1 is no map head, and 0x81 promises one
// pair that never follows. Reading bad1 removes that entry alone; bad2 stays until a SetStorage
// call comes across it.
TEST_F(CacheFileTest, CorruptStorageEntriesAreDropped) {
  ASSERT_TRUE(cache_->Put(kBucketStorage, B("bad1"), B("\xc1junk")));
  ASSERT_TRUE(cache_->Put(kBucketStorage, B("bad2"), B("\x81")));
  EXPECT_FALSE(cache_->GetStorage("bad1"));
  EXPECT_FALSE(cache_->Get(kBucketStorage, B("bad1")));
  EXPECT_TRUE(cache_->Get(kBucketStorage, B("bad2")));
  cache_->SetStorage("good", B("v"));
  EXPECT_FALSE(cache_->Get(kBucketStorage, B("bad2")));
  EXPECT_EQ(cache_->GetStorage("good").value(), B("v"));
}

TEST_F(CacheFileTest, FakeIpStore) {
  FakeIpStore s(cache_, kBucketFakeip);
  const auto ip = net::IpAddr::V4(198, 18, 0, 7);
  s.PutByHost("a.example", ip);
  s.PutByIP(ip, "a.example");
  EXPECT_EQ(s.GetByHost("a.example").value(), ip);
  EXPECT_EQ(s.GetByIP(ip).value(), "a.example");
  // The stored IPv4 value is the bare four address bytes.
  EXPECT_EQ(cache_->Get(kBucketFakeip, B("a.example"))->size(), 4u);

  s.PutByHost("unset.example", net::IpAddr());
  EXPECT_FALSE(s.GetByHost("unset.example"));

  // Deleting by address must clear both directions, or the host would still resolve to an address
  // that has been given up.
  s.DelByIP(ip);
  EXPECT_FALSE(s.GetByIP(ip));
  EXPECT_FALSE(s.GetByHost("a.example"));

  // An address that maps to the empty host: only the address key goes.
  const auto ip2 = net::IpAddr::V4(198, 18, 0, 8);
  s.PutByIP(ip2, "");
  s.PutByHost("b.example", ip2);
  s.DelByIP(ip2);
  EXPECT_FALSE(s.GetByIP(ip2));
  EXPECT_TRUE(s.GetByHost("b.example"));

  FakeIpStore v6(cache_, kBucketFakeip6);
  auto six = net::IpAddr::V6({0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  // A key that isn't a host name shares the bucket, and a flush has to remove it along with the
  // pairs.
  v6.PutByHost("key-offset-fake-ip", six);
  v6.PutByHost("b.example", six);
  EXPECT_EQ(v6.GetByHost("b.example").value(), six);
  ASSERT_TRUE(v6.FlushFakeIP());
  EXPECT_FALSE(v6.GetByHost("key-offset-fake-ip"));
  EXPECT_FALSE(v6.GetByHost("b.example"));
  EXPECT_TRUE(s.GetByHost("b.example"));  // the other bucket stays
}

TEST_F(CacheFileTest, FileModeAndForeignFile) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock must be let go before the file is overwritten and opened again.
  cache_.reset();

  // Junk of two sizes, a short text and 8192 bytes. Each c is destroyed at the end of its round,
  // which frees the path for the next.
  for (std::string junk : {std::string("not a database, just text\n"), std::string(8192, '\x5a')}) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << junk;
    auto c = CacheFile::Open(path_);
    ASSERT_TRUE(c->HasDB());
    c->SetSubscriptionInfo("p", "x");
    EXPECT_EQ(c->GetSubscriptionInfo("p"), "x");
  }
}

TEST_F(CacheFileTest, SecondHolderIsLockedOut) {
  // Another open of the same file in this process: the lock is per open.
  auto second = CacheFile::Open(path_, 20ms);
  EXPECT_FALSE(second->HasDB());
  // Without a database, writes vanish, reads find nothing, and a flush still succeeds, so callers
  // need no special case. SelectedMap gives an empty map here, unlike the absent one when the
  // switch is off.
  second->SetSelected("g", "p");
  EXPECT_FALSE(second->GetStorage("k"));
  EXPECT_TRUE(second->SelectedMap()->empty());
  EXPECT_TRUE(FakeIpStore(second, kBucketFakeip).FlushFakeIP());

  // And another process: this test binary, running the child case below.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter limits the child to one test, and the variable gives it the path while cache_ still
  // holds the lock. A failed expectation there makes the exit status nonzero.
  auto child = support::Subprocess::Start({self, "--gtest_filter=CacheFileChild.OpensLockedFile"},
                                          {"BK_CACHEFILE_CHILD=" + path_});
  ASSERT_TRUE(child) << child.error().Message();
  auto status = (*child)->Wait(support::Millis(20000));
  ASSERT_TRUE(status) << (*child)->Output();
  EXPECT_EQ(*status, 0) << (*child)->Output();
  EXPECT_NE((*child)->Output().find("can't open cache file: timeout"), std::string::npos) << (*child)->Output();

  // Once the holder closes, the file opens again.
  ASSERT_TRUE(cache_->Close());
  EXPECT_TRUE(CacheFile::Open(path_, 20ms)->HasDB());
}

// Run by SecondHolderIsLockedOut in a process of its own.
TEST(CacheFileChild, OpensLockedFile) {
  const char* path = std::getenv("BK_CACHEFILE_CHILD");
  // In an ordinary run the variable is unset, so this case skips itself.
  if (path == nullptr) GTEST_SKIP() << "runs as the second process of SecondHolderIsLockedOut";
  EXPECT_FALSE(CacheFile::Open(path, 20ms)->HasDB());
}

}  // namespace
}  // namespace bk::component::profile::cachefile
