// Ask several upstreams at once and keep the first good answer.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/dns/client.h"

#include <chrono>
#include <vector>

namespace bk::dns {

// Upper bound of one exchange, however many upstreams take part.
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(5);

// The failure when no upstream answered (identity for Error::Is).
const Error& ErrAllFailed();

struct BatchResult {
  Message msg;
  bool cache = true;  // false when a fixed-rcode client answered
};

async::awaitable<Result<BatchResult>> BatchExchange(ContextPtr ctx, std::vector<DnsClientPtr> clients,
                                                    Message query);

}  // namespace bk::dns
