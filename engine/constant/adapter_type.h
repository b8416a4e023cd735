// The kind of an outbound. The numbers are stored and compared, so they
// never change; Pass (4) is special to the dispatcher.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace bk::constant {

enum class AdapterType : std::int64_t {
  Direct = 0,
  Reject = 1,
  RejectDrop = 2,
  Compatible = 3,
  Pass = 4,
  PassRule = 5,
  Rematch = 6,
  Dns = 7,
  Relay = 8,
  Selector = 9,
  Fallback = 10,
  URLTest = 11,
  LoadBalance = 12,
  Shadowsocks = 13,
  ShadowsocksR = 14,
  Snell = 15,
  Socks5 = 16,
  Http = 17,
  Vmess = 18,
  Vless = 19,
  Trojan = 20,
  Hysteria = 21,
  Hysteria2 = 22,
  WireGuard = 23,
  Tuic = 24,
  Ssh = 25,
  Mieru = 26,
  AnyTLS = 27,
  Sudoku = 28,
  Masque = 29,
  TrustTunnel = 30,
  ShadowQuic = 31,
  OpenVPN = 32,
  Tailscale = 33,
  ZeroTier = 34,
  EasyTier = 35,
  GostRelay = 36,
};

// "Direct" ... "GostRelay"; "Unknown" for any other value.
std::string_view String(AdapterType t);

}  // namespace bk::constant

template <>
struct fmt::formatter<bk::constant::AdapterType> : fmt::formatter<std::string_view> {
  auto format(bk::constant::AdapterType v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::String(v), ctx);
  }
};
