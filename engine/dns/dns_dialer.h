// How DNS clients reach their upstreams. The engine's dialer (direct,
// interface-bound, through a proxy or by rules) plugs in behind this; the
// plain form dials IP upstreams with ordinary sockets.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/net/conn.h"
#include "engine/constant/context.h"

#include <memory>
#include <string>

namespace bk::dns {

class DnsDialer {
 public:
  virtual ~DnsDialer() = default;
  // network "udp" gives a connected datagram socket as a stream whose reads
  // and writes are whole datagrams; "tcp" a stream.
  virtual async::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                             std::string address) = 0;
};
using DnsDialerPtr = std::shared_ptr<DnsDialer>;

// Dials IP-literal "host:port" addresses with plain sockets.
DnsDialerPtr NewPlainDnsDialer();

}  // namespace bk::dns
