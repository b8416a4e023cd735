// The engine's persistent key-value file, "cache.db" in the home directory:
// group selections, fake-IP mappings, download ETags, the controller's
// storage area and providers' subscription info. One LMDB environment with
// a named database per bucket; the file is opened once per process and
// held under an exclusive lock, so a second process runs without it.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/common/utils/hash.h"
#include "engine/component/fakeip/pool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct MDB_env;

namespace bk::component::profile::cachefile {

inline constexpr const char* kBucketSelected = "selected";
inline constexpr const char* kBucketFakeip = "fakeip";
inline constexpr const char* kBucketFakeip6 = "fakeip6";
inline constexpr const char* kBucketETag = "etag";
inline constexpr const char* kBucketStorage = "storage";
inline constexpr const char* kBucketSubscriptionInfo = "subscriptioninfo";

inline constexpr std::size_t kStorageMaxKeyBytes = 64;
inline constexpr std::size_t kStorageMaxBytes = 1 << 20;
inline constexpr std::size_t kStorageMaxEntries = 16384;

// "store-selected"; on at start.
void SetStoreSelected(bool on);
bool StoreSelected();

struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  SysTime Time;
};

struct StorageData {
  std::vector<std::uint8_t> Data;
  SysTime Time;
};

// The MessagePack forms: maps keyed by the field names.
std::vector<std::uint8_t> EncodeEtagWithHash(const EtagWithHash& e);
// Fills the fields read before a failure.
Status DecodeEtagWithHash(std::span<const std::uint8_t> in, EtagWithHash& out);
std::vector<std::uint8_t> EncodeStorageData(const StorageData& d);
Result<StorageData> DecodeStorageData(std::span<const std::uint8_t> in);

class CacheFile {
 public:
  // Opens (or creates) the file, mode 0600, waiting up to lockWait for
  // another holder to let go. A file that is not a database is replaced.
  // Always answers a CacheFile; without a database after a failure.
  static std::shared_ptr<CacheFile> Open(const std::string& path, Duration lockWait = std::chrono::seconds(1));
  ~CacheFile();

  bool HasDB() const { return env_ != nullptr; }
  const std::string& Path() const { return path_; }

  void SetSelected(const std::string& group, const std::string& proxy);
  // Absent while "store-selected" is off.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(const std::string& url, const EtagWithHash& e);
  EtagWithHash GetETagWithHash(const std::string& url);

  std::optional<std::vector<std::uint8_t>> GetStorage(const std::string& key);
  void SetStorage(const std::string& key, std::span<const std::uint8_t> data);
  void DeleteStorage(const std::string& key);

  void SetSubscriptionInfo(const std::string& provider, const std::string& info);
  std::string GetSubscriptionInfo(const std::string& provider);

  // Raw bucket access for the fake-IP store and tests.
  std::optional<std::vector<std::uint8_t>> Get(const std::string& bucket, std::span<const std::uint8_t> key);
  Status Put(const std::string& bucket, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // Removes key, and also alsoKey read from its value when asked (DelByIP).
  Status Delete(const std::string& bucket, std::span<const std::uint8_t> key, bool alsoValueKey = false);
  Status DropBucket(const std::string& bucket);
  // Several entries in one transaction (tests fill the storage area so).
  Status PutMany(const std::string& bucket,
                 const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries);

  Status Close();

 private:
  CacheFile() = default;
  Status open(Duration lockWait);
  // The named database, made when missing; 0 when it cannot be.
  Result<unsigned> dbi(const std::string& bucket, bool create);
  void logWrite(const Error& e) const;

  std::string path_;
  int lockFd_ = -1;
  MDB_env* env_ = nullptr;
  std::mutex dbiMu_;
  std::map<std::string, unsigned> dbis_;
};
using CacheFilePtr = std::shared_ptr<CacheFile>;

// The process-wide cache file at <home>/cache.db, opened at first use.
CacheFilePtr Cache();

// A fake-IP pool's pairs in bucket "fakeip" or "fakeip6".
class FakeIpStore final : public fakeip::CacheFileBucket {
 public:
  FakeIpStore(CacheFilePtr cache, std::string bucketName) : cache_(std::move(cache)), bucket_(std::move(bucketName)) {}
  std::optional<net::IpAddr> GetByHost(const std::string& host) override;
  void PutByHost(const std::string& host, const net::IpAddr& ip) override;
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override;
  void PutByIP(const net::IpAddr& ip, const std::string& host) override;
  void DelByIP(const net::IpAddr& ip) override;
  Status FlushFakeIP() override;
  Status Close() { return cache_->Close(); }

 private:
  CacheFilePtr cache_;
  std::string bucket_;
};

}  // namespace bk::component::profile::cachefile
