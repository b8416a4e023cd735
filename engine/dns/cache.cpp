/*
 * Stores DNS answers and reads them back under a key made from name, type and class. PutMsgToCache
 * decides whether an answer is kept and for how long; GetMsgFromCache builds the same key and
 * hands the expiry on without judging it.
 */
#include "engine/dns/cache.h"

#include "engine/dns/msg.h"
#include "engine/log/log.h"

#include <algorithm>

namespace bk::dns {

using namespace dnsmsg;

LruDnsCache::LruDnsCache(std::size_t max_size)
    : lru_({lru::WithSize(static_cast<int64_t>(max_size)), lru::WithStale(true)}) {}

std::optional<std::pair<Message, SysTime>> LruDnsCache::GetWithExpire(const std::string& key) {
  return lru_.GetWithExpire(key);
}

void LruDnsCache::SetWithExpire(const std::string& key, Message m, SysTime expiry) {
  lru_.SetWithExpire(key, std::move(m), expiry);
}

std::optional<CachedMsg> GetMsgFromCache(DnsCache& c, const std::string& name, std::uint16_t qtype,
                                         std::uint16_t qclass) {
  auto hit = c.GetWithExpire(QuestionKey(name, qtype, qclass));
  if (!hit) return std::nullopt;
  return CachedMsg{std::move(hit->first), hit->second};
}

void PutMsgToCache(DnsCache& c, const std::string& name, std::uint16_t qtype, std::uint16_t qclass,
                   const Message& answer) {
  // These texts change with each certificate challenge, so a kept one could hide the new one.
  if (qtype == type::kTXT && name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", name);
    return;
  }
  Message copy = answer;
  // An OPT record uses its TTL field for flags, so it would spoil the minimum taken below.
  std::erase_if(copy.extra, [](const RR& rr) { return rr.rtype == type::kOPT; });
  std::uint32_t ttl;
  // A server failure is kept for just five seconds, whatever TTLs its records have.
  if (copy.header.rcode == rcode::kServerFailure) {
    ttl = 5;
  } else {
    std::vector<RR> all;
    all.reserve(copy.answer.size() + copy.ns.size() + copy.extra.size());
    all.insert(all.end(), copy.answer.begin(), copy.answer.end());
    all.insert(all.end(), copy.ns.begin(), copy.ns.end());
    all.insert(all.end(), copy.extra.begin(), copy.extra.end());
    // The shortest TTL of the three sections rules: records with 300 and 60 seconds are kept for
    // 60.
    ttl = MinimalTTL(all);
  }
  if (ttl == 0) return;
  SysTime expiry = DefaultClock().Now() + std::chrono::seconds(ttl);
  c.SetWithExpire(QuestionKey(name, qtype, qclass), std::move(copy), expiry);
}

}  // namespace bk::dns
