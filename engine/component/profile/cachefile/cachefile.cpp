/*
 * Keeps small records in named LMDB buckets inside one file: proxy choices, ETags with hashes,
 * storage payloads, subscription texts and fake IP mappings. Opening takes an flock on the file
 * and then opens the LMDB environment on it; reads and writes get a bucket handle from dbi and
 * work in their own transaction. ETag and storage records are msgpack maps, while the others are
 * raw bytes. When opening fails the object still exists without an environment, so reads find
 * nothing and the typed setters return quietly.
 */
#include "engine/component/profile/cachefile/cachefile.h"

#include "engine/component/profile/cachefile/msgpack.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace bk::component::profile::cachefile {
namespace {

// One switch for the whole process, read by SetSelected and SelectedMap; it is atomic so it can be
// flipped without a lock.
std::atomic<bool> g_storeSelected{true};

// Virtual size only; the file grows with its content.
constexpr std::size_t kMapSize = std::size_t{256} << 20;

Error mdbError(int rc) { return Error(mdb_strerror(rc)); }

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Borrows the bytes, so they must outlive the LMDB call. The const_cast is needed because MDB_val
// has no const form; keys and put values are only read.
MDB_val val(std::span<const std::uint8_t> s) {
  return MDB_val{s.size(), const_cast<std::uint8_t*>(s.data())};
}
std::span<const std::uint8_t> spanOf(const MDB_val& v) {
  return {static_cast<const std::uint8_t*>(v.mv_data), v.mv_size};
}
std::string textOf(const MDB_val& v) { return std::string(static_cast<const char*>(v.mv_data), v.mv_size); }

// Aborts an unfinished transaction on every way out.
struct Txn {
  MDB_txn* t = nullptr;
  ~Txn() {
    if (t) mdb_txn_abort(t);
  }
  // LMDB frees the transaction even when the commit fails, so the pointer is cleared either way
  // and the destructor can't abort it again.
  int Commit() {
    int rc = mdb_txn_commit(t);
    t = nullptr;
    return rc;
  }
};

// Codes that blame the file's content. open deletes the file only for these, not for errors such
// as missing permission.
bool damaged(int rc) { return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED; }

struct StorageEntry {
  std::string Key;
  StorageData Data;
};

}  // namespace

void SetStoreSelected(bool on) { g_storeSelected.store(on); }
bool StoreSelected() { return g_storeSelected.load(); }

std::vector<std::uint8_t> EncodeEtagWithHash(const EtagWithHash& e) {
  msgpack::Writer w;
  // The count must equal the pairs written below, or a reader would run past the record or stop
  // early.
  w.Map(3);
  w.Str("Hash");
  auto h = e.Hash.Bytes();
  w.Bin(h);
  w.Str("ETag");
  w.Str(e.ETag);
  w.Str("Time");
  w.Timestamp(e.Time);
  return w.Bytes();
}

// Accepts fields in any order, skips unknown ones and leaves absent ones as they were in out.
// Fields are stored as they are read, so a failure midway leaves the earlier ones set.
Status DecodeEtagWithHash(std::span<const std::uint8_t> in, EtagWithHash& out) {
  msgpack::Reader r(in);
  BK_TRY(auto n, r.Map());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared in place: moving the text out trips a g++ 12 false warning.
    auto key = r.Str();
    if (!key) return Fail(key.error());
    if (*key == "Hash") {
      BK_TRY(auto h, r.Bin());
      // Checked before the copy, since a longer value would run past the fixed array.
      if (h.size() != utils::HashType::kLen) return Failf("invalid hash length {}", h.size());
      std::array<std::uint8_t, utils::HashType::kLen> a{};
      std::copy(h.begin(), h.end(), a.begin());
      out.Hash = utils::HashType(a);
    } else if (*key == "ETag") {
      BK_TRY(out.ETag, r.Str());
    } else if (*key == "Time") {
      BK_TRY(out.Time, r.Timestamp());
    } else {
      BK_CHECK(r.Skip());
    }
  }
  return Ok();
}

std::vector<std::uint8_t> EncodeStorageData(const StorageData& d) {
  msgpack::Writer w;
  w.Map(2);
  w.Str("Data");
  w.Bin(d.Data);
  w.Str("Time");
  w.Timestamp(d.Time);
  return w.Bytes();
}

// Reads the map by field name like the ETag decoder, but returns a fresh value, so a failure
// yields no partial record.
Result<StorageData> DecodeStorageData(std::span<const std::uint8_t> in) {
  msgpack::Reader r(in);
  StorageData d;
  BK_TRY(auto n, r.Map());
  for (std::size_t i = 0; i < n; ++i) {
    auto key = r.Str();
    if (!key) return Fail(key.error());
    if (*key == "Data") {
      BK_TRY(d.Data, r.Bin());
    } else if (*key == "Time") {
      BK_TRY(d.Time, r.Timestamp());
    } else {
      BK_CHECK(r.Skip());
    }
  }
  return d;
}

// Returns an object even when opening fails; the failure is only logged, and callers go on without
// a working cache.
std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path, Duration lockWait) {
  std::shared_ptr<CacheFile> c(new CacheFile());
  c->path_ = path;
  if (auto st = c->open(lockWait); !st) {
    log::Warnln("[CacheFile] can't open cache file: {}", st.error().Message());
  }
  return c;
}

// Takes the file lock and then opens LMDB. A damaged file is deleted and the whole sequence runs
// once more; a second failure is returned.
Status CacheFile::open(Duration lockWait) {
  for (int attempt = 0;; ++attempt) {
    lockFd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return Failf("open {}: {}", path_, std::strerror(errno));
    // Another process may hold the file; wait a little for it.
    const auto until = std::chrono::steady_clock::now() + lockWait;
    // flock has no timeout, so the lock is polled every 10 ms. A wait of 25 ms means tries at
    // about 0, 10, 20 and 30 ms, the last one giving up; a wait of zero means a single try.
    while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
        ::close(lockFd_);
        lockFd_ = -1;
        return Fail("timeout");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct stat st {};
    // The mode given to open counts only when the file is created, so an existing file is narrowed
    // here. The owner check skips files this user doesn't own.
    if (::fstat(lockFd_, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(lockFd_, 0600);

    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    // Named buckets need this limit, which must be set before the environment is opened; at most
    // 16 can be open.
    if (rc == 0) rc = mdb_env_set_maxdbs(env, 16);
    if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
    // MDB_NOSUBDIR makes the path the data file itself, with a "-lock" file beside it. MDB_NOTLS
    // ties reader slots to transactions rather than threads.
    if (rc == 0) rc = mdb_env_open(env, path_.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    if (rc == 0) {
      env_ = env;
      ::chmod((path_ + "-lock").c_str(), 0600);
      return Ok();
    }
    // A created environment must be closed even if opening it failed.
    if (env) mdb_env_close(env);
    ::close(lockFd_);
    lockFd_ = -1;
    if (!damaged(rc) || attempt > 0) return Fail(mdbError(rc));
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) {
      log::Warnln("[CacheFile] remove invalid cache file error: {}", ec.message());
      return Fail(ec.message());
    }
    // The old lock file goes too. Its absence is no error, and ec is not looked at again.
    std::filesystem::remove(path_ + "-lock", ec);
    log::Infoln("[CacheFile] remove invalid cache file and create new one");
  }
}

CacheFile::~CacheFile() { (void)Close(); }

// Can be called repeatedly, as the destructor does after an explicit Close, because both handles
// are reset once released.
Status CacheFile::Close() {
  std::lock_guard l(dbiMu_);
  if (env_) {
    mdb_env_close(env_);
    env_ = nullptr;
    // Bucket handles belong to the closed environment and mean nothing in another one.
    dbis_.clear();
  }
  // Released after the environment is closed, so a process waiting for the lock doesn't get the
  // file while it is still open here.
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  return Ok();
}

// Returns the handle of a bucket, opening it once and remembering it. Without create a missing
// bucket is an error and isn't remembered, so a later write can still create it. The mutex also
// keeps two transactions from opening handles at the same time, which LMDB forbids.
Result<unsigned> CacheFile::dbi(const std::string& bucket, bool create) {
  std::lock_guard l(dbiMu_);
  if (!env_) return Fail("cache file is not open");
  if (auto it = dbis_.find(bucket); it != dbis_.end()) return it->second;
  Txn txn;
  int rc = mdb_txn_begin(env_, nullptr, create ? 0 : MDB_RDONLY, &txn.t);
  if (rc != 0) return Fail(mdbError(rc));
  MDB_dbi d = 0;
  rc = mdb_dbi_open(txn.t, bucket.c_str(), create ? MDB_CREATE : 0, &d);
  if (rc != 0) return Fail(mdbError(rc));
  // Even a read-only transaction is committed, because an abort would close the new handle again.
  if ((rc = txn.Commit()) != 0) return Fail(mdbError(rc));
  dbis_[bucket] = d;
  return d;
}

void CacheFile::logWrite(const Error& e) const {
  log::Warnln("[CacheFile] write cache to {} failed: {}", path_, e.Message());
}

// A missing bucket, a missing key and a failed read all give nullopt.
std::optional<std::vector<std::uint8_t>> CacheFile::Get(const std::string& bucket, std::span<const std::uint8_t> key) {
  auto d = dbi(bucket, false);
  if (!d) return std::nullopt;
  Txn txn;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn.t) != 0) return std::nullopt;
  MDB_val k = val(key), v{};
  if (mdb_get(txn.t, *d, &k, &v) != 0) return std::nullopt;
  auto s = spanOf(v);
  // The value points into the memory map and is valid only during the transaction, so it is copied
  // out.
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

Status CacheFile::Put(const std::string& bucket, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> value) {
  return PutMany(bucket, {{std::string(key.begin(), key.end()), std::vector<std::uint8_t>(value.begin(), value.end())}});
}

// Writes all entries or none: the first failure stops the loop, skips the commit and lets Txn
// abort what was already put.
Status CacheFile::PutMany(const std::string& bucket,
                          const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
  BK_TRY(auto d, dbi(bucket, true));
  Txn txn;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn.t);
  for (const auto& [key, value] : entries) {
    if (rc != 0) break;
    MDB_val k = val(bytes(key)), v = val(value);
    rc = mdb_put(txn.t, d, &k, &v, 0);
  }
  if (rc == 0) rc = txn.Commit();
  if (rc != 0) return Fail(mdbError(rc));
  return Ok();
}

// Removes a key and, with alsoValueKey, the record whose key is this record's value. That clears
// both halves of a two-way mapping in one transaction: for ip to host and host to ip, deleting the
// ip removes both.
Status CacheFile::Delete(const std::string& bucket, std::span<const std::uint8_t> key, bool alsoValueKey) {
  auto d = dbi(bucket, false);
  if (!d) return Ok();  // no bucket, nothing to delete
  Txn txn;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn.t);
  if (rc != 0) return Fail(mdbError(rc));
  MDB_val k = val(key), v{};
  std::string other;
  // Copied before the deletion, since a write may invalidate the pointer in v.
  if (alsoValueKey && mdb_get(txn.t, *d, &k, &v) == 0) other = textOf(v);
  rc = mdb_del(txn.t, *d, &k, nullptr);
  // A key that is already gone counts as deleted.
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(mdbError(rc));
  if (!other.empty()) {
    MDB_val ok = val(bytes(other));
    rc = mdb_del(txn.t, *d, &ok, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return Fail(mdbError(rc));
  }
  if ((rc = txn.Commit()) != 0) return Fail(mdbError(rc));
  return Ok();
}

Status CacheFile::DropBucket(const std::string& bucket) {
  if (!env_) return Ok();
  auto d = dbi(bucket, false);
  if (!d) return Ok();
  Txn txn;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn.t);
  // The 0 empties the bucket but keeps it, so the handle remembered in dbis_ stays usable.
  if (rc == 0) rc = mdb_drop(txn.t, *d, 0);
  if (rc == 0) rc = txn.Commit();
  if (rc != 0) return Fail(mdbError(rc));
  return Ok();
}

void CacheFile::SetSelected(const std::string& group, const std::string& proxy) {
  // Without the env_ check, a cache that never opened would log a warning on each selection.
  if (!StoreSelected() || !env_) return;
  if (auto st = Put(kBucketSelected, bytes(group), bytes(proxy)); !st) logWrite(st.error());
}

// Gives nullopt when storing is switched off, but an empty map when nothing has been saved or the
// bucket can't be read.
std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!StoreSelected()) return std::nullopt;
  std::map<std::string, std::string> out;
  auto d = dbi(kBucketSelected, false);
  if (!d) return out;
  Txn txn;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn.t) != 0) return out;
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn.t, *d, &cur) != 0) return out;
  MDB_val k{}, v{};
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
    out[textOf(k)] = textOf(v);
  mdb_cursor_close(cur);
  return out;
}

void CacheFile::SetETagWithHash(const std::string& url, const EtagWithHash& e) {
  if (!env_) return;
  if (auto st = Put(kBucketETag, bytes(url), EncodeEtagWithHash(e)); !st) logWrite(st.error());
}

EtagWithHash CacheFile::GetETagWithHash(const std::string& url) {
  EtagWithHash e;
  if (auto v = Get(kBucketETag, bytes(url))) (void)DecodeEtagWithHash(*v, e);
  return e;
}

// A record that can't be decoded is logged and deleted, so later reads find it missing instead of
// failing again.
std::optional<std::vector<std::uint8_t>> CacheFile::GetStorage(const std::string& key) {
  auto v = Get(kBucketStorage, bytes(key));
  if (!v) return std::nullopt;
  auto d = DecodeStorageData(*v);
  if (!d) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, d.error().Message());
    DeleteStorage(key);
    return std::nullopt;
  }
  return std::move(d->Data);
}

void CacheFile::DeleteStorage(const std::string& key) {
  if (!env_) return;
  if (auto st = Delete(kBucketStorage, bytes(key)); !st)
    log::Warnln("[CacheFile] delete cache from {} failed: {}", path_, st.error().Message());
}

// Stores a payload with the current time and evicts the oldest entries until it fits. Oversized
// keys and payloads are refused first. Dropping bad records, evicting and storing share one
// transaction, so a failure at any step leaves the bucket as it was.
void CacheFile::SetStorage(const std::string& key, std::span<const std::uint8_t> data) {
  if (!env_) return;
  if (key.size() > kStorageMaxKeyBytes) {
    log::Warnln("[CacheFile] skip storage for key {}: key exceeds {} bytes", key, kStorageMaxKeyBytes);
    return;
  }
  if (data.size() > kStorageMaxBytes) {
    log::Warnln("[CacheFile] skip storage for key {}: payload exceeds {} bytes", key, kStorageMaxBytes);
    return;
  }
  StorageData sd{std::vector<std::uint8_t>(data.begin(), data.end()), DefaultClock().Now()};
  auto encoded = EncodeStorageData(sd);

  auto write = [&]() -> Status {
    BK_TRY(auto d, dbi(kBucketStorage, true));
    Txn txn;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn.t);
    if (rc != 0) return Fail(mdbError(rc));
    MDB_cursor* cur = nullptr;
    if ((rc = mdb_cursor_open(txn.t, d, &cur)) != 0) return Fail(mdbError(rc));
    std::vector<StorageEntry> others;
    std::size_t total = 0;
    MDB_val k{}, v{};
    for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      // The key is copied because later writes in this transaction may move the data it points to.
      std::string name = textOf(k);
      auto entry = DecodeStorageData(spanOf(v));
      if (!entry) {
        log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", name, entry.error().Message());
        if ((rc = mdb_cursor_del(cur, 0)) != 0) break;
        continue;
      }
      // The entry being replaced counts neither towards the total nor as a candidate for eviction.
      if (name == key) continue;
      total += entry->Data.size();
      others.push_back(StorageEntry{std::move(name), std::move(*entry)});
    }
    mdb_cursor_close(cur);
    // MDB_NOTFOUND is the normal end of the walk; other codes come from a failed read or deletion.
    if (rc != 0 && rc != MDB_NOTFOUND) return Fail(mdbError(rc));
    // Oldest first, with the key deciding between equal times so the order is fixed.
    std::sort(others.begin(), others.end(), [](const StorageEntry& a, const StorageEntry& b) {
      if (a.Data.Time != b.Data.Time) return a.Data.Time < b.Data.Time;
      return a.Key < b.Key;
    });
    std::size_t count = others.size();
    // Were the limit 3 entries and three others stored, count would fall from 3 to 2 after one
    // eviction, and the put would bring it back to 3. The byte limit can always be met, as the
    // payload alone was checked against it above.
    for (std::size_t i = 0; i < others.size() && (data.size() + total > kStorageMaxBytes || count >= kStorageMaxEntries);
         ++i) {
      MDB_val ek = val(bytes(others[i].Key));
      if ((rc = mdb_del(txn.t, d, &ek, nullptr)) != 0) return Fail(mdbError(rc));
      log::Infoln("[CacheFile] evict storage entry {} to make room for {}", others[i].Key, key);
      // Sizes are payload bytes, as in the sum above, not the encoded record length.
      total -= others[i].Data.Data.size();
      --count;
    }
    MDB_val nk = val(bytes(key)), nv = val(encoded);
    if ((rc = mdb_put(txn.t, d, &nk, &nv, 0)) != 0) return Fail(mdbError(rc));
    if ((rc = txn.Commit()) != 0) return Fail(mdbError(rc));
    return Ok();
  };
  if (auto st = write(); !st) logWrite(st.error());
}

void CacheFile::SetSubscriptionInfo(const std::string& provider, const std::string& info) {
  if (!env_) return;
  if (auto st = Put(kBucketSubscriptionInfo, bytes(provider), bytes(info)); !st) logWrite(st.error());
}

std::string CacheFile::GetSubscriptionInfo(const std::string& provider) {
  auto v = Get(kBucketSubscriptionInfo, bytes(provider));
  return v ? std::string(v->begin(), v->end()) : std::string();
}

// The file is opened on the first call and shared from then on, so the home directory must be set
// before that. A failed open isn't tried again.
CacheFilePtr Cache() {
  static CacheFilePtr c = CacheFile::Open((std::filesystem::path(constant::Path().HomeDir()) / "cache.db").string());
  return c;
}

// Only 4 or 16 bytes can be an address; a value of another length counts as missing.
std::optional<net::IpAddr> FakeIpStore::GetByHost(const std::string& host) {
  auto v = cache_->Get(bucket_, bytes(host));
  if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
  return net::IpAddr::FromBytes(*v);
}

void FakeIpStore::PutByHost(const std::string& host, const net::IpAddr& ip) {
  if (!cache_->HasDB()) return;
  if (auto st = cache_->Put(bucket_, bytes(host), ip.Bytes()); !st)
    log::Warnln("[CacheFile] write cache to {} failed: {}", cache_->Path(), st.error().Message());
}

std::optional<std::string> FakeIpStore::GetByIP(const net::IpAddr& ip) {
  auto v = cache_->Get(bucket_, ip.Bytes());
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

// Uses the same bucket as PutByHost, with the address bytes as key and the host as value. Each
// call writes one direction, so a full mapping takes both.
void FakeIpStore::PutByIP(const net::IpAddr& ip, const std::string& host) {
  if (!cache_->HasDB()) return;
  if (auto st = cache_->Put(bucket_, ip.Bytes(), bytes(host)); !st)
    log::Warnln("[CacheFile] write cache to {} failed: {}", cache_->Path(), st.error().Message());
}

// Passes true so that the host record named by this address's value goes as well.
void FakeIpStore::DelByIP(const net::IpAddr& ip) {
  if (!cache_->HasDB()) return;
  if (auto st = cache_->Delete(bucket_, ip.Bytes(), true); !st)
    log::Warnln("[CacheFile] write cache to {} failed: {}", cache_->Path(), st.error().Message());
}

// Both directions share the bucket, so one drop clears them together.
Status FakeIpStore::FlushFakeIP() { return cache_->DropBucket(bucket_); }

}  // namespace bk::component::profile::cachefile
