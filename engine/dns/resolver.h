// The resolver: per-domain policies pick the upstreams, main upstreams race
// fallback upstreams whose answers are screened by filters, an answer cache
// keeps serving expired answers while refreshing them, and identical
// questions in flight are sent upstream once.
#pragma once

#include "engine/common/singleflight/singleflight.h"
#include "engine/constant/rule.h"
#include "engine/dns/batch_exchange.h"
#include "engine/dns/cache.h"
#include "engine/dns/client.h"

#include <memory>
#include <vector>

namespace bk::dns {

// Fixed texts shared with the lookup facade.
const Error& ErrNoIP();      // "couldn't find ip"
const Error& ErrIPFamily();  // "ip version error"

class DnsPolicy {
 public:
  virtual ~DnsPolicy() = default;
  // The upstreams for the name, empty when this entry does not apply.
  virtual std::vector<DnsClientPtr> Match(const std::string& domain) const = 0;
};

class DomainMatcherPolicy final : public DnsPolicy {
 public:
  DomainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> m, std::vector<DnsClientPtr> clients)
      : matcher_(std::move(m)), clients_(std::move(clients)) {}
  std::vector<DnsClientPtr> Match(const std::string& domain) const override {
    return matcher_->MatchDomain(domain) ? clients_ : std::vector<DnsClientPtr>{};
  }

 private:
  std::shared_ptr<const constant::DomainMatcher> matcher_;
  std::vector<DnsClientPtr> clients_;
};

struct ResolverConfig {
  bool ipv6 = false;
  Duration ipv6_timeout{0};  // 0 or less: 100 ms
  std::vector<DnsClientPtr> main;
  std::vector<DnsClientPtr> fallback;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> fallback_domain_filters;
  std::vector<std::shared_ptr<const constant::IpMatcher>> fallback_ip_filters;
  bool fallback_lazy_query = false;
  std::vector<std::shared_ptr<const DnsPolicy>> policy;
  std::size_t cache_size = 4096;
  // A cache made by the caller (NewResolver's algorithm choice); when null
  // an LRU cache of cache_size is made.
  std::shared_ptr<DnsCache> cache;
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  static std::shared_ptr<Resolver> New(ResolverConfig cfg, std::shared_ptr<Resolver> default_resolver = nullptr);

  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& m);
  async::awaitable<Result<std::vector<net::IpAddr>>> LookupIP(ContextPtr ctx, std::string host);
  async::awaitable<Result<std::vector<net::IpAddr>>> LookupIPv4(ContextPtr ctx, std::string host);
  async::awaitable<Result<std::vector<net::IpAddr>>> LookupIPv6(ContextPtr ctx, std::string host);
  async::awaitable<Result<std::vector<std::uint8_t>>> ResolveECH(ContextPtr ctx, std::string host);
  void ClearCache() { cache_->Clear(); }
  void ResetConnection();
  // True when there is at least one main upstream (the facade asks only then).
  bool Invalid() const { return !cfg_.main.empty(); }

  DnsCache& Cache() { return *cache_; }
  const ResolverConfig& Config() const { return cfg_; }

 private:
  explicit Resolver(ResolverConfig cfg) : cfg_(std::move(cfg)) {}
  async::awaitable<Result<Message>> ExchangeWithoutCache(ContextPtr ctx, Message m);
  async::awaitable<Result<Message>> Exchange(Message m, std::shared_ptr<int> failures);
  async::awaitable<Result<BatchResult>> IpExchange(ContextPtr ctx, Message m);
  async::awaitable<Result<std::vector<net::IpAddr>>> LookupOne(ContextPtr ctx, std::string host, std::uint16_t qtype);
  std::vector<DnsClientPtr> MatchPolicy(const Message& m) const;
  bool ShouldOnlyQueryFallback(const Message& m) const;
  bool MainAccepted(const Result<BatchResult>& r) const;
  void RefreshInBackground(async::Executor ex, const Message& m);

  ResolverConfig cfg_;
  std::shared_ptr<DnsCache> cache_;
  singleflight::Group<Message> group_;
  std::shared_ptr<Resolver> default_resolver_;
};

}  // namespace bk::dns
