/*
 * Builds the state behind the DNS modes and answers which name belongs to an address. New copies
 * the settings and, outside normal mode, takes the pools and creates the mapping; the queries and
 * state transfers then work on whichever of these exist. NewHandler hands the same pools and
 * mapping to the middleware, so names recorded while answering can be found later by FindHostByIP.
 */
#include "engine/dns/enhancer.h"

namespace bk::dns {

namespace {
constexpr std::int64_t kMappingSize = 4096;

// Compares whole bytes under a mask until the prefix bits run out. For /18 the masks are 0xff,
// 0xff and 0xc0. Differing address lengths never match.
bool PrefixContains(const fakeip::Prefix& p, const net::IpAddr& ip) {
  if (!p.IsValid() || p.addr.BitLen() != ip.BitLen()) return false;
  auto a = p.addr.Bytes();
  auto b = ip.Bytes();
  int bits = p.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// A missing pool contains nothing, and the gateway and broadcast addresses do not count as fake.
bool InPool(const fakeip::Pool* p, const net::IpAddr& ip) {
  return p && PrefixContains(p->IPNet(), ip) && ip != p->Gateway() && ip != p->Broadcast();
}
}  // namespace

std::shared_ptr<ResolverEnhancer> ResolverEnhancer::New(const EnhancerConfig& cfg) {
  auto e = std::make_shared<ResolverEnhancer>();
  e->ipv6_ = cfg.IPv6;
  e->mode_ = cfg.EnhancedMode;
  e->use_hosts_ = cfg.UseHosts;
  if (cfg.EnhancedMode == DNSMode::kNormal) return e;
  e->pool4_ = cfg.FakeIPPool;
  if (cfg.IPv6) e->pool6_ = cfg.FakeIPPool6;
  e->skipper_ = cfg.FakeIPSkipper;
  // Zero or negative TTLs become 1.
  e->ttl_ = cfg.FakeIPTTL > 0 ? static_cast<std::uint32_t>(cfg.FakeIPTTL) : 1;
  e->mapping_ = std::make_shared<MappingCache>(std::initializer_list<lru::Option>{lru::WithSize(kMappingSize)});
  return e;
}

bool ResolverEnhancer::IsFakeIP(const net::IpAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  return InPool(pool4_.get(), ip) || InPool(pool6_.get(), ip);
}

// The pools are asked before the learnt mapping, so a pool's name wins.
std::optional<std::string> ResolverEnhancer::FindHostByIP(const net::IpAddr& ip) const {
  if (pool4_) {
    if (auto h = pool4_->LookBack(ip)) return h;
  }
  if (pool6_) {
    if (auto h = pool6_->LookBack(ip)) return h;
  }
  if (mapping_) {
    if (auto h = mapping_->Get(ip.String())) return h;
  }
  return std::nullopt;
}

// A failure in one pool does not stop the other from being flushed.
Status ResolverEnhancer::FlushFakeIP() {
  std::vector<std::string> errs;
  for (auto* p : {pool4_.get(), pool6_.get()}) {
    if (!p) continue;
    if (auto st = p->FlushFakeIP(); !st) errs.push_back(st.error().Message());
  }
  if (errs.empty()) return Ok();
  std::string text = errs[0];
  for (std::size_t i = 1; i < errs.size(); ++i) text += "\n" + errs[i];
  return Fail(text);
}

// A pool shared by both enhancers already has its state and is not cloned onto itself.
void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) {
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  if (pool4_ && old.pool4_ && pool4_ != old.pool4_) pool4_->CloneFrom(*old.pool4_);
  if (pool6_ && old.pool6_ && pool6_ != old.pool6_) pool6_->CloneFrom(*old.pool6_);
}

void ResolverEnhancer::StoreFakePoolState() {
  if (pool4_) pool4_->StoreState();
  if (pool6_) pool6_->StoreState();
}

Handler NewHandler(std::shared_ptr<Resolver> resolver, const ResolverEnhancer& e,
                   std::shared_ptr<const resolver::Hosts> hosts, hosts::HostsReader* system) {
  std::vector<Middleware> chain;
  // Hosts come first in the chain; in normal mode the mapping passed here is null.
  if (e.useHosts()) chain.push_back(WithHosts(std::move(hosts), system, e.mapping()));
  if (e.mode() == DNSMode::kFakeIP)
    chain.push_back(WithFakeIP(e.fakeIPSkipper(), e.fakeIPPool(), e.fakeIPPool6(), e.fakeIPTTL()));
  if (e.mode() != DNSMode::kNormal) chain.push_back(WithMapping(e.mapping()));
  return Compose(chain, WithResolver(e.ipv6(), std::move(resolver)));
}

}  // namespace bk::dns
