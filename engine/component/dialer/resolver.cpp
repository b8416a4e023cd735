/*
 * Keeps the installed resolvers and turns a host into addresses. LookupIPWithResolver answers IP
 * literals itself, passes other names to the given resolver or the system one, and then enforces
 * the requested family on the answer. The three slots have a lock each, so they can be replaced
 * while lookups run.
 */
#include "engine/component/dialer/resolver.h"

#include "engine/common/async/runtime.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace bk::dialer {
namespace {

struct Slot {
  std::mutex mu;
  ResolverPtr r;
  void Set(ResolverPtr v) {
    std::lock_guard l(mu);
    r = std::move(v);
  }
  // Returns a copy of the shared pointer, so a resolver replaced during a lookup stays alive until
  // its caller lets go.
  ResolverPtr Get() {
    std::lock_guard l(mu);
    return r;
  }
};
Slot g_proxy_server, g_direct, g_default;

class SysResolver final : public Resolver {
 public:
  awaitable<Result<std::vector<net::IpAddr>>> LookupIP(ContextPtr, std::string host, Family family) override {
    // getaddrinfo blocks its thread, so the work goes to the blocking pool; host and family are
    // captured by value for that reason.
    auto work = [host, family]() -> Result<std::vector<net::IpAddr>> {
      addrinfo hints{};
      hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
      // Without a socket type, getaddrinfo may list the same address once per type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (rc != 0) return Failf("lookup {}: {}", host, rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc));
      std::vector<net::IpAddr> out;
      for (addrinfo* p = res; p; p = p->ai_next) {
        net::IpAddr ip;
        if (p->ai_family == AF_INET) {
          auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
          ip = net::IpAddr::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr), 4));
        } else if (p->ai_family == AF_INET6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
          ip = net::IpAddr::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&sa->sin6_addr), 16));
        }
        // Drops duplicates but keeps the order getaddrinfo gave, which is the order a serial dial
        // tries.
        if (ip.IsValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
      }
      ::freeaddrinfo(res);
      if (out.empty()) return Failf("lookup {}: no such host", host);
      return out;
    };
    co_return co_await async::RunBlocking(std::move(work));
  }
};

}  // namespace

void SetProxyServerHostResolver(ResolverPtr r) { g_proxy_server.Set(std::move(r)); }
ResolverPtr ProxyServerHostResolver() { return g_proxy_server.Get(); }
void SetDirectHostResolver(ResolverPtr r) { g_direct.Set(std::move(r)); }
// The fallback is looked up on each call, so a default installed later takes effect at once. With
// both slots empty the result is nullptr, which LookupIPWithResolver turns into the system
// resolver.
ResolverPtr DirectHostResolver() {
  auto r = g_direct.Get();
  return r ? r : g_default.Get();
}
void SetDefaultResolver(ResolverPtr r) { g_default.Set(std::move(r)); }
ResolverPtr DefaultResolver() { return g_default.Get(); }

ResolverPtr SystemResolver() {
  static ResolverPtr r = std::make_shared<SysResolver>();
  return r;
}

awaitable<Result<std::vector<net::IpAddr>>> LookupIPWithResolver(ContextPtr ctx, std::string host, Family family,
                                                                 ResolverPtr r) {
  if (auto ip = net::IpAddr::Parse(host)) {
    // Unmapping serves the family check only; the caller gets the address as parsed.
    auto u = ip->Unmap();
    if ((family == 4 && !u.Is4()) || (family == 6 && !u.Is6())) co_return Fail("ip version error");
    co_return std::vector<net::IpAddr>{*ip};
  }
  if (host.empty()) co_return Fail("empty host");
  if (!r) r = SystemResolver();
  auto ips = co_await r->LookupIP(ctx, host, family);
  if (!ips) co_return Fail(ips.error());
  if (family != 0) {
    // A resolver may return more than was asked for, so its answer is filtered again. IPv4-mapped
    // addresses count as IPv4 here.
    std::erase_if(*ips, [&](const net::IpAddr& ip) { return family == 4 ? !ip.Unmap().Is4() : ip.Unmap().Is4(); });
    if (ips->empty()) co_return Failf("lookup {}: no such host", host);
  }
  co_return std::move(*ips);
}

}  // namespace bk::dialer
