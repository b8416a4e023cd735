// An IP prefix: an address and a prefix length, as in 10.0.0.0/8.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"

#include <string>
#include <string_view>

namespace bk::component::cidr {

struct Prefix {
  net::IpAddr addr;
  int bits = -1;

  // "address/length", IPv4 or IPv6, no zone; the length is decimal without
  // leading zeros and at most the address's bit length.
  static Result<Prefix> Parse(std::string_view text);
  bool IsValid() const { return addr.IsValid() && bits >= 0 && bits <= addr.BitLen(); }
  // "invalid Prefix" when not valid.
  std::string String() const;
};

}  // namespace bk::component::cidr
