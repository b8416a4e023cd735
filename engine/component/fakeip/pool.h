// Fake-IP pool: hands out the addresses of one prefix in order, one per
// host name, wrapping around (and taking the address from its old owner)
// when the prefix is used up.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/lru/lru.h"
#include "engine/common/net/addr.h"
#include "engine/component/cidr/prefix.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bk::fakeip {

using Prefix = component::cidr::Prefix;

// The name/address memory of a pool.
class Store {
 public:
  virtual ~Store() = default;
  virtual void CloneTo(Store& target) = 0;
  virtual void DelByIP(const net::IpAddr& ip) = 0;
  virtual bool Exist(const net::IpAddr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  virtual std::optional<net::IpAddr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const net::IpAddr& ip) = 0;
  virtual void PutByHost(const std::string& host, const net::IpAddr& ip) = 0;
  virtual void PutByIP(const net::IpAddr& ip, const std::string& host) = 0;
};

// The persistent cache file's fake-IP bucket ("fakeip" or "fakeip6"): a
// name key maps to the address bytes, an address key to the name. Failed
// writes are the cache file's to log; a failed read is a miss.
class CacheFileBucket {
 public:
  virtual ~CacheFileBucket() = default;
  virtual std::optional<net::IpAddr> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const net::IpAddr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const net::IpAddr& ip) = 0;
  virtual void PutByIP(const net::IpAddr& ip, const std::string& host) = 0;
  virtual void DelByIP(const net::IpAddr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
};

// Bucket name of a prefix's pairs in the cache file.
std::string BucketName(const Prefix& p);

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(std::size_t size);
  void CloneTo(Store& target) override;
  void DelByIP(const net::IpAddr& ip) override;
  bool Exist(const net::IpAddr& ip) override;
  Status FlushFakeIP() override;
  std::optional<net::IpAddr> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override;
  void PutByHost(const std::string& host, const net::IpAddr& ip) override;
  void PutByIP(const net::IpAddr& ip, const std::string& host) override;

 private:
  lru::LruCache<std::string, net::IpAddr> cache_ip_;    // name -> address
  lru::LruCache<std::string, std::string> cache_host_;  // address text -> name
};

class CacheFileStore final : public Store {
 public:
  explicit CacheFileStore(std::shared_ptr<CacheFileBucket> bucket) : bucket_(std::move(bucket)) {}
  void CloneTo(Store&) override {}  // both pools would use the same file
  void DelByIP(const net::IpAddr& ip) override { bucket_->DelByIP(ip); }
  bool Exist(const net::IpAddr& ip) override { return bucket_->GetByIP(ip).has_value(); }
  Status FlushFakeIP() override { return bucket_->FlushFakeIP(); }
  std::optional<net::IpAddr> GetByHost(const std::string& host) override { return bucket_->GetByHost(host); }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override { return bucket_->GetByIP(ip); }
  void PutByHost(const std::string& host, const net::IpAddr& ip) override { bucket_->PutByHost(host, ip); }
  void PutByIP(const net::IpAddr& ip, const std::string& host) override { bucket_->PutByIP(ip, host); }

 private:
  std::shared_ptr<CacheFileBucket> bucket_;
};

class Pool {
 public:
  // With a bucket the pairs and the position persist in the cache file;
  // without one they live in memory (size pairs at most).
  static Result<std::unique_ptr<Pool>> New(const Prefix& prefix, std::size_t size,
                                           std::shared_ptr<CacheFileBucket> bucket = nullptr);

  net::IpAddr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const net::IpAddr& ip);
  const net::IpAddr& Gateway() const { return gateway_; }
  const net::IpAddr& Broadcast() const { return last_; }
  const Prefix& IPNet() const { return ipnet_; }
  void CloneFrom(Pool& old);
  Status FlushFakeIP();
  void StoreState();

 private:
  Pool() = default;
  net::IpAddr Get(const std::string& host);
  void RestoreState();

  net::IpAddr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::mutex mu_;
  Prefix ipnet_;
  std::unique_ptr<Store> store_;
  bool persistent_ = false;
};

}  // namespace bk::fakeip
