/*
 * Maps inbound kinds to their display text and back through one table indexed by enum value.
 * Printing and parsing use different spellings, so the output of String does not in general parse
 * again.
 */
#include "engine/constant/inbound_type.h"

#include <nlohmann/json.hpp>

#include <array>

namespace bk::constant {

namespace {

// The display spelling and the one ParseType accepts, kept side by side: SOCKS5 prints as "Socks5"
// but parses only from "SOCKS5".
struct Names {
  std::string_view text;
  std::string_view parse;
};

// A row's position is the enumerator's number, so a new kind needs its row at the matching index.
constexpr std::array<Names, 21> kNames = {{
    {"HTTP", "HTTP"},
    {"HTTPS", "HTTPS"},
    {"Socks4", "SOCKS4"},
    {"Socks5", "SOCKS5"},
    {"ShadowSocks", "SHADOWSOCKS"},
    {"Snell", "SNELL"},
    {"Vmess", "VMESS"},
    {"Vless", "VLESS"},
    {"Redir", "REDIR"},
    {"TProxy", "TPROXY"},
    {"Trojan", "TROJAN"},
    {"Tunnel", "TUNNEL"},
    {"Tun", "TUN"},
    {"Tuic", "TUIC"},
    {"Hysteria2", "HYSTERIA2"},
    {"AnyTLS", "ANYTLS"},
    {"Mieru", "MIERU"},
    {"Sudoku", "SUDOKU"},
    {"TrustTunnel", "TRUSTTUNNEL"},
    {"ShadowQuic", "SHADOWQUIC"},
    {"Inner", "INNER"},
}};

}  // namespace

std::string_view String(Type t) {
  auto v = static_cast<std::int64_t>(t);
  if (v < 0 || v >= std::int64_t(kNames.size())) return "Unknown";
  return kNames[std::size_t(v)].text;
}

Result<Type> ParseType(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The comparison is exact, with no case folding.
    if (kNames[i].parse == name) return static_cast<Type>(i);
  }
  return Failf("unknown type: {}", name);
}

void to_json(nlohmann::json& j, const Type& t) { j = std::string(String(t)); }
void to_json(nlohmann::ordered_json& j, const Type& t) { j = std::string(String(t)); }

}  // namespace bk::constant
