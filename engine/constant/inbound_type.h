// The kind of inbound that accepted a connection (Metadata::Type).
#pragma once

#include "engine/common/errors/error.h"

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace bk::constant {

enum class Type : std::int64_t {
  HTTP = 0,
  HTTPS = 1,
  SOCKS4 = 2,
  SOCKS5 = 3,
  SHADOWSOCKS = 4,
  SNELL = 5,
  VMESS = 6,
  VLESS = 7,
  REDIR = 8,
  TPROXY = 9,
  TROJAN = 10,
  TUNNEL = 11,
  TUN = 12,
  TUIC = 13,
  HYSTERIA2 = 14,
  ANYTLS = 15,
  MIERU = 16,
  SUDOKU = 17,
  TRUSTTUNNEL = 18,
  SHADOWQUIC = 19,
  // Connections the engine opens itself through its inner listener.
  INNER = 20,
};

// "HTTP", "HTTPS", "Socks4", ... "Inner"; "Unknown" for any other value.
std::string_view String(Type t);

// Exactly the upper-case member names ("SOCKS5", not "Socks5"); anything
// else fails with "unknown type: <name>".
Result<Type> ParseType(std::string_view name);

// The JSON form is the text as a JSON string.
void to_json(nlohmann::json& j, const Type& t);
void to_json(nlohmann::ordered_json& j, const Type& t);

}  // namespace bk::constant

template <>
struct fmt::formatter<bk::constant::Type> : fmt::formatter<std::string_view> {
  auto format(bk::constant::Type v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::String(v), ctx);
  }
};
