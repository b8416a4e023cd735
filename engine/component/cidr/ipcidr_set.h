// A set of IP address ranges: prefixes are added, the set is merged once
// into sorted, disjoint, non-touching ranges, and then answers membership
// with one binary search. IPv4 and IPv6 never mix: an IPv4-mapped IPv6
// address is IPv6.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/component/cidr/prefix.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bk::component::cidr {

class IpCidrSet {
 public:
  struct Range {
    net::IpAddr from;
    net::IpAddr to;
  };

  Status AddIpCidrForString(std::string_view text);
  // Adds the range the prefix covers (host bits ignored).
  Status AddIpCidr(const Prefix& prefix);
  // Sorts and joins the ranges; run after the last add.
  Status Merge();

  bool IsContain(const net::IpAddr& ip) const;
  bool MatchIp(const net::IpAddr& ip) const { return !rr_.empty() && IsContain(ip); }
  // Each range as its shortest covering prefixes, in order, until f answers false.
  void Foreach(const std::function<bool(const Prefix&)>& f) const;
  std::vector<Range> Ranges() const;
  std::size_t Size() const { return rr_.size(); }

  void WriteBin(std::string& out) const;

 private:
  friend Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const std::uint8_t>& in);
  using U128 = unsigned __int128;
  // Addresses as 128-bit numbers; IPv4 in the low 32 bits.
  struct R {
    bool v6;
    U128 from;
    U128 to;
  };
  static bool Before(const R& a, const R& b);

  std::vector<R> rr_;
};

using IpCidrSetPtr = std::shared_ptr<const IpCidrSet>;

// Reads a set from the front of in and advances past it. The count is
// bounded by the bytes present; reversed, mixed-family, unsorted or
// overlapping ranges are refused, since lookups rely on the order.
Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const std::uint8_t>& in);

}  // namespace bk::component::cidr
