// The answer cache: stores private copies, returns copies, keeps expired
// entries (stale serving is the resolver's decision) until capacity evicts.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/arc/arc.h"
#include "engine/common/lru/lru.h"
#include "engine/dns/dnsmsg/message.h"

#include <optional>
#include <string>
#include <utility>

namespace bk::dns {

using dnsmsg::Message;

// What the message helpers below need from a cache, whatever its replacement policy. A hit may lie
// past its expiry, so the caller has to compare the time itself.
class DnsCache {
 public:
  virtual ~DnsCache() = default;
  virtual void Clear() = 0;
  virtual std::optional<std::pair<Message, SysTime>> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, Message m, SysTime expiry) = 0;
};

// Drops the least recently used entry once max_size is reached. Its list is built with the stale
// option, so that expired entries can still be read.
class LruDnsCache : public DnsCache {
 public:
  explicit LruDnsCache(std::size_t max_size = 4096);
  void Clear() override { lru_.Clear(); }
  std::optional<std::pair<Message, SysTime>> GetWithExpire(const std::string& key) override;
  void SetWithExpire(const std::string& key, Message m, SysTime expiry) override;

 private:
  lru::LruCache<std::string, Message> lru_;
};

// The adaptive replacement form ("cache-algorithm: arc").
class ArcDnsCache : public DnsCache {
 public:
  explicit ArcDnsCache(std::int64_t max_size) : arc_(max_size) {}
  void Clear() override { arc_.Clear(); }
  std::optional<std::pair<Message, SysTime>> GetWithExpire(const std::string& key) override {
    return arc_.GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, Message m, SysTime expiry) override {
    arc_.SetWithExpire(key, std::move(m), expiry);
  }

 private:
  arc::ARC<std::string, Message> arc_;
};

struct CachedMsg {
  Message msg;
  // An absolute time, the moment of storing plus the TTL; it may already be past.
  SysTime expiry;
};
// An expired entry still comes back as a hit; nullopt means there is no entry.
std::optional<CachedMsg> GetMsgFromCache(DnsCache& c, const std::string& name, std::uint16_t qtype,
                                         std::uint16_t qclass);
// May store nothing: answers with a zero TTL and ACME challenge texts are passed over without
// telling the caller.
void PutMsgToCache(DnsCache& c, const std::string& name, std::uint16_t qtype, std::uint16_t qclass,
                   const Message& answer);

}  // namespace bk::dns
