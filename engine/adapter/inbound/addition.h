// Changes that listeners make to the record of each connection they accept:
// applied in list order, so a later one overrides an earlier one.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/constant/metadata.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bk::adapter::inbound {

using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
Addition WithDSCP(std::uint8_t dscp);
// Destination from an address object (an IP sets DstIP, a name sets Host).
Addition WithDstAddr(net::AddrPtr addr);
// Source / inbound address; an unreadable address changes nothing.
Addition WithSrcAddr(net::AddrPtr addr);
Addition WithInAddr(net::AddrPtr addr);
Addition Placeholder();

void ApplyAdditions(constant::Metadata& m, const Additions& additions);

}  // namespace bk::adapter::inbound
