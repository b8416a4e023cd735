/*
 * Matches the source or destination address against its leading bits (IPCIDR) or its trailing bits
 * (IPSuffix). Both parse the same "address/bits" notation and differ in the end they count from.
 * Whole bytes are compared first and then the left-over bits under a mask. Match calls
 * MaybeResolve before it reads the address, and an address that is still invalid gives no match.
 */
#include "engine/rules/common/ipcidr.h"

#include <cstring>

namespace bk::rules::common {

bool PrefixContains(const component::cidr::Prefix& prefix, const net::IpAddr& ip) {
  if (!ip.IsValid() || !prefix.IsValid()) return false;
  // Addresses of different families do not match, whatever their bits.
  if (ip.Is4() != prefix.addr.Is4()) return false;
  const auto a = prefix.addr.Bytes();
  const auto b = ip.Bytes();
  if (a.size() != b.size()) return false;
  const int full = prefix.bits / 8;
  if (full > 0 && std::memcmp(a.data(), b.data(), static_cast<std::size_t>(full)) != 0) return false;
  const int rest = prefix.bits % 8;
  // For a full-length prefix, such as /32 on IPv4, full is 4 and the access below would run past
  // the last byte, so this return is required.
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[static_cast<std::size_t>(full)] & mask) == (b[static_cast<std::size_t>(full)] & mask);
}

std::pair<bool, std::string> IPCIDR::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  MaybeResolve(is_source_ip_, no_resolve_ip_, helper);
  const net::IpAddr& ip = is_source_ip_ ? metadata.SrcIP : metadata.DstIP;
  return Answer(PrefixContains(ipnet_, ip), adapter_);
}

IPCIDROption WithIPCIDRSourceIP(bool b) {
  // The flag is captured by value, so the option stays usable after this call returns.
  return [b](IPCIDR& r) { r.is_source_ip_ = b; };
}
IPCIDROption WithIPCIDRNoResolve(bool b) {
  return [b](IPCIDR& r) { r.no_resolve_ip_ = b; };
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string adapter,
                                          std::initializer_list<IPCIDROption> opts) {
  auto prefix = component::cidr::Prefix::Parse(s);
  // The parser's own error is replaced by the general payload error.
  if (!prefix) return Fail(ErrPayloadRule());
  auto r = std::make_shared<IPCIDR>(std::move(*prefix), std::move(adapter));
  // Applied in order, so a later option overrides an earlier one for the same flag.
  for (const auto& o : opts) o(*r);
  return r;
}

std::pair<bool, std::string> IPSuffix::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  MaybeResolve(is_source_ip_, no_resolve_ip_, helper);
  const net::IpAddr& ip = is_source_ip_ ? metadata.SrcIP : metadata.DstIP;
  if (!ip.IsValid()) return Answer(false, adapter_);
  const auto b = ip.Bytes();
  // The byte count tells the families apart: 4 for IPv4 and 16 for IPv6.
  if (b.size() != ip_len_) return Answer(false, adapter_);
  const std::size_t full = static_cast<std::size_t>(bits_ / 8);
  // Walks backwards from the last byte. With bits_ at 0 this loop and the mask step are both
  // skipped, so an address of the right length matches.
  for (std::size_t i = 0; i < full; ++i) {
    if (b[ip_len_ - 1 - i] != ip_bytes_[ip_len_ - 1 - i]) return Answer(false, adapter_);
  }
  const int rest = bits_ % 8;
  if (rest != 0) {
    const std::size_t at = ip_len_ - 1 - full;
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << rest) - 1);
    if ((b[at] & mask) != (ip_bytes_[at] & mask)) return Answer(false, adapter_);
  }
  return {true, adapter_};
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string adapter, bool is_src,
                                              bool no_resolve) {
  auto prefix = component::cidr::Prefix::Parse(payload);
  if (!prefix) return Fail(ErrPayloadRule());
  std::shared_ptr<IPSuffix> r(new IPSuffix());
  const auto b = prefix->addr.Bytes();
  r->ip_len_ = b.size();
  std::memcpy(r->ip_bytes_.data(), b.data(), b.size());
  r->bits_ = prefix->bits;
  r->payload_ = std::string(payload);
  r->adapter_ = std::move(adapter);
  r->is_source_ip_ = is_src;
  r->no_resolve_ip_ = no_resolve;
  return r;
}

}  // namespace bk::rules::common
