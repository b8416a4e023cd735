// The one place the engine asks for addresses: process-wide slots filled
// by the configuration apply (resolvers, enhancer), the static hosts table,
// the IPv6 and system-hosts switches, and the lookups built on them.
// Slots are swapped as whole references; readers take no lock.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/component/resolver/host.h"
#include "engine/constant/context.h"
#include "engine/dns/dnsmsg/message.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bk::resolver {

using IpList = std::vector<net::IpAddr>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  virtual async::awaitable<Result<dnsmsg::Message>> ExchangeContext(ContextPtr ctx, const dnsmsg::Message& m) = 0;
  // True when the resolver has upstreams and may be asked.
  virtual bool Invalid() const = 0;
  virtual async::awaitable<Result<IpList>> LookupIP(ContextPtr ctx, std::string host) = 0;
  virtual async::awaitable<Result<IpList>> LookupIPv4(ContextPtr ctx, std::string host) = 0;
  virtual async::awaitable<Result<IpList>> LookupIPv6(ContextPtr ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  virtual async::awaitable<Result<std::vector<std::uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual std::optional<std::string> FindHostByIP(const net::IpAddr& ip) const = 0;
  virtual Status FlushFakeIP() = 0;
  virtual bool IsFakeIP(const net::IpAddr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

const Error& ErrNoIP();      // "couldn't find ip"
const Error& ErrIPFamily();  // "ip version error"
const Error& ErrIPv6Off();   // "ipv6 disabled"

// Slots. Empty resolver slots mean the system resolver.
void SetMainResolver(ResolverPtr r);
ResolverPtr MainResolver();
void SetProxyServerResolver(ResolverPtr r);
ResolverPtr ProxyServerResolver();
void SetDirectConnResolver(ResolverPtr r);
ResolverPtr DirectConnResolver();
// The last resort of every lookup; installed at program start.
void SetBuiltinSystemResolver(ResolverPtr r);
ResolverPtr BuiltinSystemResolver();
void SetActiveEnhancer(EnhancerPtr e);
EnhancerPtr ActiveEnhancer();

void SetStaticHosts(std::shared_ptr<const Hosts> h);
std::shared_ptr<const Hosts> StaticHosts();
// On until the first configuration says otherwise.
void SetIPv6Disabled(bool on);
bool IPv6Disabled();
void SetSystemHostsEnabled(bool on);
bool SystemHostsEnabled();
// "DISABLE_SYSTEM_HOSTS", read once.
bool SystemHostsVetoed();
// The system hosts file the hosts lookup falls back to; "/etc/hosts" unless
// set (tests point it elsewhere).
void SetSystemHostsReader(std::shared_ptr<hosts::HostsReader> r);

// Hosts table first, then the usable resolver r, else the system resolver.
HostSearch SearchHosts(const std::string& name, bool want_alias);
async::awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
async::awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
async::awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
async::awaitable<Result<net::IpAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
async::awaitable<Result<net::IpAddr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
async::awaitable<Result<net::IpAddr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
async::awaitable<Result<net::IpAddr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
async::awaitable<Result<std::vector<std::uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host,
                                                                           ResolverPtr r);

// Run on ex without waiting: the main and the system resolver.
void ClearCache(async::Executor ex);
void ResetConnection(async::Executor ex);

// Through the active enhancer; not found without one.
std::optional<std::string> FindHostByIP(const net::IpAddr& ip);

}  // namespace bk::resolver
