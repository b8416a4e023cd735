/*
 * Checks interface names, prefixes and routing numbers before they are used, returning a
 * descriptive error or an empty success status, and does the prefix arithmetic behind address
 * matching.
 */
#include "engine/listener/tun/validate.h"

namespace bk::listener::tun {

Status ValidateInterfaceName(std::string_view name) {
  // Linux allows 16 bytes including the terminating zero.
  if (name.empty() || name.size() > 15) return Failf("invalid interface name \"{}\": length must be 1 to 15", name);
  if (name == "." || name == "..") return Failf("invalid interface name \"{}\"", name);
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned cast keeps bytes above 0x7f from comparing as negative.
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == ':') return Failf("invalid interface name \"{}\"", name);
  }
  return {};
}

Status ValidatePrefix(const component::cidr::Prefix& p) {
  if (!p.IsValid()) return Fail("invalid prefix");
  if (!p.addr.Zone().empty()) return Failf("invalid prefix {}: zone not allowed", p.addr.String());
  return {};
}

Status ValidateTableIndex(int64_t table) {
  // 253 to 255 are the kernel's default, main and local tables.
  if (table <= 0 || table > 0x7fffffff || table == 253 || table == 254 || table == 255) {
    return Failf("invalid iproute2 table index {}", table);
  }
  return {};
}

Status ValidateRulePriority(int64_t priority) {
  // 32766 and 32767 belong to the built-in main and default rules.
  if (priority <= 0 || priority > 0x7fffffff || priority == 32766 || priority == 32767) {
    return Failf("invalid iproute2 rule index {}", priority);
  }
  return {};
}

Status ValidateMark(uint32_t mark) {
  if (mark == 0) return Fail("invalid packet mark 0");
  return {};
}

component::cidr::Prefix Masked(const component::cidr::Prefix& p) {
  auto b = p.addr.Bytes();
  std::array<uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  for (int i = 0; i < static_cast<int>(b.size()); ++i) {
    // For 20 bits, byte 2 keeps 4 and 0xff00 >> 4 cuts to 0xf0; byte 3 keeps 0 and is cleared.
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    out[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return {net::IpAddr::FromBytes(std::span<const uint8_t>(out.data(), b.size())), p.bits};
}

bool PrefixContains(const component::cidr::Prefix& p, const net::IpAddr& ip) {
  auto a = ip.Unmap();
  if (!p.IsValid() || a.family() != p.addr.family()) return false;
  // Both sides are masked, so host bits in p do not matter.
  return Masked({a, p.bits}).addr == Masked(p).addr;
}

}  // namespace bk::listener::tun
