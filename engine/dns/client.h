// The upstream client interface every nameserver kind implements.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"
#include "engine/constant/context.h"
#include "engine/dns/dnsmsg/message.h"

#include <memory>
#include <string>

namespace bk::dns {

using dnsmsg::Message;

class DnsClient {
 public:
  virtual ~DnsClient() = default;
  // Printable description of the upstream, for logs.
  virtual std::string Address() const = 0;
  // Never changes the caller's query; a client that needs another id or an
  // extra option works on a copy.
  virtual async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& query) = 0;
  // Drop pooled connections so the next query dials afresh.
  virtual void ResetConnection() {}
  // The fixed-rcode client ends a batch at once and is never cached.
  virtual bool IsFixedRcode() const { return false; }
  // The wrapped client, for the option wrappers; null otherwise.
  virtual std::shared_ptr<DnsClient> Unwrap() const { return nullptr; }
};

using DnsClientPtr = std::shared_ptr<DnsClient>;

}  // namespace bk::dns
