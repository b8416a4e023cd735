// The chain that answers local DNS queries: fake-IP, mapping and resolver
// steps around the upstream resolver.
#pragma once

#include "engine/common/lru/lru.h"
#include "engine/component/fakeip/pool.h"
#include "engine/component/resolver/host.h"
#include "engine/component/fakeip/skipper.h"
#include "engine/dns/resolver.h"

#include <functional>

namespace bk::dns {

using Handler = std::function<async::awaitable<Result<Message>>(ContextPtr, const Message&)>;
using Middleware = std::function<Handler(Handler next)>;

// Address text -> host name, for routing connections to fake or mapped
// addresses by name.
using MappingCache = lru::LruCache<std::string, std::string>;

Handler Compose(const std::vector<Middleware>& middlewares, Handler last);

// system: the system hosts file reader, or null when it is not consulted.
Middleware WithHosts(std::shared_ptr<const resolver::Hosts> hosts, hosts::HostsReader* system,
                     std::shared_ptr<MappingCache> mapping);
Middleware WithFakeIP(std::shared_ptr<const fakeip::Skipper> skipper, std::shared_ptr<fakeip::Pool> pool4,
                      std::shared_ptr<fakeip::Pool> pool6, std::uint32_t ttl);
Middleware WithMapping(std::shared_ptr<MappingCache> mapping);
Handler WithResolver(bool ipv6, std::shared_ptr<Resolver> resolver);

// The answer skeleton of a query: id, response flag, opcode, RD and CD for
// a standard query, the first question.
void SetReplyHeader(Message& answer, const Message& query);

}  // namespace bk::dns
