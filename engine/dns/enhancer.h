// The resolver enhancer: DNS mode, fake-IP pools and the address -> name
// mapping learnt from answers, so connections to an address can be routed
// by the name the local DNS service gave out for it.
#pragma once

#include "engine/component/fakeip/pool.h"
#include "engine/component/fakeip/skipper.h"
#include "engine/component/resolver/facade.h"
#include "engine/dns/handler.h"

#include <memory>
#include <optional>
#include <string>

namespace bk::dns {

enum class DNSMode { kNormal = 0, kFakeIP = 1, kMapping = 2, kHosts = 3 };

struct EnhancerConfig {
  bool IPv6 = false;
  DNSMode EnhancedMode = DNSMode::kNormal;
  std::shared_ptr<fakeip::Pool> FakeIPPool;
  std::shared_ptr<fakeip::Pool> FakeIPPool6;
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper;
  int FakeIPTTL = 1;
  bool UseHosts = false;
};

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  static std::shared_ptr<ResolverEnhancer> New(const EnhancerConfig& cfg);

  bool FakeIPEnabled() const { return mode_ == DNSMode::kFakeIP; }
  bool MappingEnabled() const override { return mode_ == DNSMode::kFakeIP || mode_ == DNSMode::kMapping; }
  bool IsFakeIP(const net::IpAddr& ip) const override;
  std::optional<std::string> FindHostByIP(const net::IpAddr& ip) const override;
  Status FlushFakeIP() override;
  // Takes over the previous enhancer's mapping and pool state.
  void PatchFrom(const ResolverEnhancer& old);
  void StoreFakePoolState() override;

  bool ipv6() const { return ipv6_; }
  DNSMode mode() const { return mode_; }
  const std::shared_ptr<fakeip::Pool>& fakeIPPool() const { return pool4_; }
  const std::shared_ptr<fakeip::Pool>& fakeIPPool6() const { return pool6_; }
  const std::shared_ptr<const fakeip::Skipper>& fakeIPSkipper() const { return skipper_; }
  std::uint32_t fakeIPTTL() const { return ttl_; }
  const std::shared_ptr<MappingCache>& mapping() const { return mapping_; }
  bool useHosts() const { return use_hosts_; }

 private:
  bool ipv6_ = false;
  DNSMode mode_ = DNSMode::kNormal;
  std::shared_ptr<fakeip::Pool> pool4_, pool6_;
  std::shared_ptr<const fakeip::Skipper> skipper_;
  std::uint32_t ttl_ = 1;
  std::shared_ptr<MappingCache> mapping_;
  bool use_hosts_ = false;
};

// The local service's chain: hosts (with use-hosts), fake-IP (fake-ip
// mode), mapping (every mode but normal), then the resolver.
// system: the system hosts file reader, or null when not consulted.
// The resolver as the lookup facade sees it.
class FacadeResolver final : public resolver::Resolver {
 public:
  explicit FacadeResolver(std::shared_ptr<dns::Resolver> r) : r_(std::move(r)) {}
  void ClearCache() override { r_->ClearCache(); }
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& m) override {
    return r_->ExchangeContext(std::move(ctx), m);
  }
  bool Invalid() const override { return r_->Invalid(); }
  async::awaitable<Result<resolver::IpList>> LookupIP(ContextPtr ctx, std::string host) override {
    return r_->LookupIP(std::move(ctx), std::move(host));
  }
  async::awaitable<Result<resolver::IpList>> LookupIPv4(ContextPtr ctx, std::string host) override {
    return r_->LookupIPv4(std::move(ctx), std::move(host));
  }
  async::awaitable<Result<resolver::IpList>> LookupIPv6(ContextPtr ctx, std::string host) override {
    return r_->LookupIPv6(std::move(ctx), std::move(host));
  }
  void ResetConnection() override { r_->ResetConnection(); }
  async::awaitable<Result<std::vector<std::uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) override {
    return r_->ResolveECH(std::move(ctx), std::move(host));
  }
  const std::shared_ptr<dns::Resolver>& Unwrap() const { return r_; }

 private:
  std::shared_ptr<dns::Resolver> r_;
};

Handler NewHandler(std::shared_ptr<Resolver> resolver, const ResolverEnhancer& e,
                   std::shared_ptr<const resolver::Hosts> hosts, hosts::HostsReader* system);

}  // namespace bk::dns
