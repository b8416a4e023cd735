/*
 * Turns an outbound kind into its name by using the enum's number as an index into a table.
 */
#include "engine/constant/adapter_type.h"

#include <array>

namespace bk::constant {

std::string_view String(AdapterType t) {
  // The order must follow the enum's numbers, from Direct at 0 to GostRelay at 36.
  static constexpr std::array<std::string_view, 37> kNames = {
      "Direct",     "Reject",    "RejectDrop",  "Compatible", "Pass",        "PassRule",     "Rematch",
      "Dns",        "Relay",     "Selector",    "Fallback",   "URLTest",     "LoadBalance",  "Shadowsocks",
      "ShadowsocksR", "Snell",   "Socks5",      "Http",       "Vmess",       "Vless",        "Trojan",
      "Hysteria",   "Hysteria2", "WireGuard",   "Tuic",       "Ssh",         "Mieru",        "AnyTLS",
      "Sudoku",     "Masque",    "TrustTunnel", "ShadowQuic", "OpenVPN",     "Tailscale",    "ZeroTier",
      "EasyTier",   "GostRelay",
  };
  auto v = static_cast<std::int64_t>(t);
  // An enum variable can hold any number of its underlying type, so -1 and 37 are caught before
  // indexing.
  if (v < 0 || v >= std::int64_t(kNames.size())) return "Unknown";
  return kNames[std::size_t(v)];
}

}  // namespace bk::constant
