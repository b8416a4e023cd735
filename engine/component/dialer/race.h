// Turning the resolved addresses of one destination into one stream:
// one after the other, all at once, or one racer per address family with
// a preferred family and a 300 ms fallback tick. A losing attempt is never
// cancelled; it closes its own connection when it finishes late.
#pragma once

#include "engine/common/net/conn.h"
#include "engine/component/dialer/options.h"

#include <functional>
#include <string>
#include <vector>

namespace bk::dialer {

using SingleDialFunc =
    std::function<awaitable<Result<net::ConnPtr>>(ContextPtr, std::string, net::IpAddr, std::string, const option&)>;
using dialFunc = std::function<awaitable<Result<net::ConnPtr>>(ContextPtr, std::string, std::vector<net::IpAddr>,
                                                               std::string, const option&)>;

// The errors' texts one per line; the first error stays in the chain.
Error JoinErrors(const std::vector<Error>& errs);

awaitable<Result<net::ConnPtr>> serialDialContext(ContextPtr ctx, std::string network, std::vector<net::IpAddr> ips,
                                                  std::string port, option opt, SingleDialFunc one);
awaitable<Result<net::ConnPtr>> parallelDialContext(ContextPtr ctx, std::string network,
                                                    std::vector<net::IpAddr> ips, std::string port, option opt,
                                                    SingleDialFunc one);
awaitable<Result<net::ConnPtr>> dualStackDialContext(ContextPtr ctx, dialFunc family, std::string network,
                                                     std::vector<net::IpAddr> ips, std::string port, option opt);

}  // namespace bk::dialer
