// Host name lookup used by the dialer. The engine's DNS installs its
// resolvers here when a configuration is applied; without one, IP literals
// stand for themselves and other names go to the system resolver.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/constant/context.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace bk::dialer {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// 0: both families, 4: IPv4 only, 6: IPv6 only.
using Family = int;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual awaitable<Result<std::vector<net::IpAddr>>> LookupIP(ContextPtr ctx, std::string host, Family family) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The resolver for proxy server names; nullptr means the system one.
void SetProxyServerHostResolver(ResolverPtr r);
ResolverPtr ProxyServerHostResolver();
// The resolver for direct connections; nullptr means the default one.
void SetDirectHostResolver(ResolverPtr r);
ResolverPtr DirectHostResolver();
// The engine's default resolver; nullptr while DNS is off.
void SetDefaultResolver(ResolverPtr r);
ResolverPtr DefaultResolver();

// getaddrinfo on the blocking pool.
ResolverPtr SystemResolver();

// An IP literal is its own answer ("ip version error" when its family is
// not the one asked for); other names go to r, or the system resolver.
awaitable<Result<std::vector<net::IpAddr>>> LookupIPWithResolver(ContextPtr ctx, std::string host, Family family,
                                                                 ResolverPtr r);

}  // namespace bk::dialer
