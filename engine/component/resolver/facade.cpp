/*
 * Holds the process-wide resolvers, hosts tables and switches, and answers name lookups through
 * them. A lookup by address family tries the hosts tables first, then a literal address, then a
 * resolver: the one passed in or, failing that, the builtin system one. The Resolve functions run
 * such a lookup and draw one address at random from the preferred family. The shared objects sit
 * in atomic slots, so they can be replaced while lookups are running.
 */
#include "engine/component/resolver/facade.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <random>

namespace bk::resolver {

namespace {

// Get returns a reference of its own, so a replaced object lives on until the last lookup using it
// ends.
template <class T>
struct Slot {
  std::atomic<std::shared_ptr<T>> v;
  void Set(std::shared_ptr<T> p) { v.store(std::move(p)); }
  std::shared_ptr<T> Get() const { return v.load(); }
};

Slot<Resolver> mainResolver, proxyServerResolver, directConnResolver, builtinSystemResolver;
Slot<Enhancer> activeEnhancer;
Slot<const Hosts> staticHosts;
Slot<hosts::HostsReader> systemHostsReader;
// Until SetIPv6Disabled(false) is called, IPv6 lookups are refused.
std::atomic<bool> ipv6Disabled{true};
std::atomic<bool> systemHostsEnabled{false};

// Matches whole spellings only: "TRUE" counts, while "yes" and "tRUE" are false, as is an unset
// variable.
bool ParseTruth(const char* v) {
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

// The result can still be null when no builtin resolver is installed, so callers check it before
// use.
ResolverPtr Pick(const ResolverPtr& r) { return Usable(r) ? r : BuiltinSystemResolver(); }

std::optional<net::IpAddr> Literal(std::string_view host) {
  auto ip = net::IpAddr::Parse(host);
  if (!ip) return std::nullopt;
  // An IPv4 address in its IPv6-mapped form becomes plain IPv4, so the family checks in the
  // lookups treat it as IPv4.
  return ip->Is4In6() ? ip->Unmap() : *ip;
}

// The list must not be empty, as size() - 1 would wrap. The generator is per thread and needs no
// lock. The result refers into ips and has to be copied before the list goes.
const net::IpAddr& RandomOf(const IpList& ips) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return ips[std::uniform_int_distribution<std::size_t>(0, ips.size() - 1)(rng)];
}

Result<IpList> NoSystemResolver() { return Fail("no system resolver installed"); }

// Sorts the answers into the preferred family and the rest, and uses the rest only if the first is
// empty. With prefer6 false, one IPv4 and two IPv6 addresses always give the IPv4 one. Mapped
// addresses count as IPv4. An empty answer fails with the host in the text and ErrNoIP as the
// cause.
Result<net::IpAddr> PickOne(Result<IpList> r, const std::string& host, bool prefer6) {
  if (!r) return Fail(r.error());
  IpList first, rest;
  for (const auto& ip : *r) {
    bool v4 = ip.Is4() || ip.Is4In6();
    (v4 != prefer6 ? first : rest).push_back(ip);
  }
  if (!first.empty()) return RandomOf(first);
  if (!rest.empty()) return RandomOf(rest);
  return Fail(Error::WithCause(fmt::format("{}: {}", ErrNoIP().Message(), host), ErrNoIP()));
}

}  // namespace

const Error& ErrNoIP() {
  static const Error e("couldn't find ip");
  return e;
}
const Error& ErrIPFamily() {
  static const Error e("ip version error");
  return e;
}
const Error& ErrIPv6Off() {
  static const Error e("ipv6 disabled");
  return e;
}

void SetMainResolver(ResolverPtr r) { mainResolver.Set(std::move(r)); }
ResolverPtr MainResolver() { return mainResolver.Get(); }
void SetProxyServerResolver(ResolverPtr r) { proxyServerResolver.Set(std::move(r)); }
ResolverPtr ProxyServerResolver() { return proxyServerResolver.Get(); }
void SetDirectConnResolver(ResolverPtr r) { directConnResolver.Set(std::move(r)); }
ResolverPtr DirectConnResolver() { return directConnResolver.Get(); }
void SetBuiltinSystemResolver(ResolverPtr r) { builtinSystemResolver.Set(std::move(r)); }
ResolverPtr BuiltinSystemResolver() { return builtinSystemResolver.Get(); }
void SetActiveEnhancer(EnhancerPtr e) { activeEnhancer.Set(std::move(e)); }
EnhancerPtr ActiveEnhancer() { return activeEnhancer.Get(); }

void SetStaticHosts(std::shared_ptr<const Hosts> h) { staticHosts.Set(std::move(h)); }
// Never null: before a table is set, callers share one empty table, so SearchHosts can call it
// unchecked.
std::shared_ptr<const Hosts> StaticHosts() {
  auto h = staticHosts.Get();
  if (h) return h;
  static const auto empty = std::make_shared<const Hosts>();
  return empty;
}
void SetIPv6Disabled(bool on) { ipv6Disabled = on; }
bool IPv6Disabled() { return ipv6Disabled; }
void SetSystemHostsEnabled(bool on) { systemHostsEnabled = on; }
bool SystemHostsEnabled() { return systemHostsEnabled; }
bool SystemHostsVetoed() {
  // The environment is read once, at the first call; later changes to the variable have no effect.
  static const bool vetoed = ParseTruth(std::getenv("DISABLE_SYSTEM_HOSTS"));
  return vetoed;
}
void SetSystemHostsReader(std::shared_ptr<hosts::HostsReader> r) { systemHostsReader.Set(std::move(r)); }

// The system hosts reader joins the search only when enabled and not vetoed by the environment;
// otherwise null is passed. An installed reader wins over the default for /etc/hosts, which is
// made once and kept.
HostSearch SearchHosts(const std::string& name, bool want_alias) {
  std::shared_ptr<hosts::HostsReader> system;
  if (!SystemHostsVetoed() && SystemHostsEnabled()) {
    system = systemHostsReader.Get();
    if (!system) {
      static auto etc = std::make_shared<hosts::HostsReader>("/etc/hosts");
      system = etc;
    }
  }
  return StaticHosts()->Search(name, want_alias, system.get());
}

// A hosts entry is returned as it stands, without sorting by family. A resolver that is used gets
// the host unparsed; literals are handled here only on the fallback path. With IPv6 disabled, that
// fallback goes through the IPv4 lookup, which repeats the hosts search and picks the resolver
// itself.
async::awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (auto hit = SearchHosts(host, false); hit.found && hit.value) co_return hit.value->IPs;
  if (Usable(r)) {
    if (IPv6Disabled()) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  if (IPv6Disabled()) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  if (auto ip = Literal(host)) co_return IpList{*ip};
  auto sys = BuiltinSystemResolver();
  if (!sys) co_return NoSystemResolver();
  co_return co_await sys->LookupIP(ctx, host);
}

async::awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (auto hit = SearchHosts(host, false); hit.found && hit.value) {
    IpList v4;
    for (const auto& ip : hit.value->IPs)
      if (ip.Is4() || ip.Is4In6()) v4.push_back(ip.Unmap());
    // An entry with no IPv4 address doesn't end the lookup; it goes on to the resolver.
    if (!v4.empty()) co_return v4;
  }
  if (auto ip = Literal(host)) {
    if (ip->Is4()) co_return IpList{*ip};
    co_return Fail(ErrIPFamily());
  }
  auto use = Pick(r);
  if (!use) co_return NoSystemResolver();
  co_return co_await use->LookupIPv4(ctx, host);
}

async::awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // Checked before the hosts tables and literals, so with IPv6 off even those give no IPv6
  // address.
  if (IPv6Disabled()) co_return Fail(ErrIPv6Off());
  if (auto hit = SearchHosts(host, false); hit.found && hit.value) {
    IpList v6;
    for (const auto& ip : hit.value->IPs)
      if (ip.Is6() && !ip.Is4In6()) v6.push_back(ip);
    if (!v6.empty()) co_return v6;
  }
  if (auto ip = Literal(host)) {
    // A mapped literal was already turned into IPv4 by Literal, so it ends in the family error
    // below.
    if (ip->Is6()) co_return IpList{*ip};
    co_return Fail(ErrIPFamily());
  }
  auto use = Pick(r);
  if (!use) co_return NoSystemResolver();
  co_return co_await use->LookupIPv6(ctx, host);
}

async::awaitable<Result<net::IpAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // host is copied, not moved, because PickOne still needs it for its error text; r isn't used
  // again and can be moved.
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  co_return PickOne(std::move(ips), host, false);
}
async::awaitable<Result<net::IpAddr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  co_return PickOne(std::move(ips), host, true);
}
async::awaitable<Result<net::IpAddr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv4WithResolver(ctx, host, std::move(r));
  co_return PickOne(std::move(ips), host, false);
}
async::awaitable<Result<net::IpAddr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(ctx, host, std::move(r));
  co_return PickOne(std::move(ips), host, true);
}

async::awaitable<Result<std::vector<std::uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host,
                                                                           ResolverPtr r) {
  // Goes straight to a resolver, since hosts tables and literals play no part in this query.
  auto use = Pick(r);
  if (!use) co_return Fail("no system resolver installed");
  co_return co_await use->ResolveECH(ctx, host);
}

// Only queues the work: the caches may still be full on return. Each handler holds its own
// reference, so a resolver replaced in the meantime is still alive when it runs. Empty slots are
// skipped.
void ClearCache(async::Executor ex) {
  if (auto m = MainResolver()) boost::asio::post(ex, [m] { m->ClearCache(); });
  if (auto s = BuiltinSystemResolver()) boost::asio::post(ex, [s] { s->ClearCache(); });
}

void ResetConnection(async::Executor ex) {
  if (auto m = MainResolver()) boost::asio::post(ex, [m] { m->ResetConnection(); });
  if (auto s = BuiltinSystemResolver()) boost::asio::post(ex, [s] { s->ResetConnection(); });
}

std::optional<std::string> FindHostByIP(const net::IpAddr& ip) {
  auto e = ActiveEnhancer();
  // Without an enhancer there is no mapping from address to host, which reads the same as not
  // found.
  if (!e) return std::nullopt;
  return e->FindHostByIP(ip);
}

}  // namespace bk::resolver
