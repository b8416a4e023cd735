// The DNS-related kinds: how the DNS service answers (and how a destination
// was obtained), an outbound's address-family preference, the fake-IP
// filter mode, and the HTTP versions of DNS-over-HTTPS transports.
//
// MarshalText / UnmarshalText are the hooks the configuration readers use;
// a failed UnmarshalText leaves the target as it was.
#pragma once

#include "engine/common/errors/error.h"

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace bk::constant {

enum class DNSMode : std::int64_t {
  Normal = 0,
  FakeIP = 1,
  RedirHost = 2,
  // Set by the engine when the hosts table supplied the address; never parsed.
  Hosts = 3,
};

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" otherwise.
std::string_view String(DNSMode m);
std::string MarshalText(DNSMode m);
// "normal", "fake-ip" or "redir-host" in any letter case; else "invalid mode".
Result<DNSMode> ParseDNSMode(std::string_view text);
Status UnmarshalText(std::string_view text, DNSMode& out);

enum class DNSPrefer : std::int64_t {
  DualStack = 0,
  IPv4Only = 1,
  IPv6Only = 2,
  IPv4Prefer = 3,
  IPv6Prefer = 4,
};

// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" otherwise.
std::string_view String(DNSPrefer p);
std::string MarshalText(DNSPrefer p);
// The five texts in any letter case; anything else is DualStack, not an error.
DNSPrefer ParseDNSPrefer(std::string_view text);
Status UnmarshalText(std::string_view text, DNSPrefer& out);

enum class FilterMode : std::int64_t {
  BlackList = 0,
  WhiteList = 1,
  Rule = 2,
};

// "blacklist", "whitelist", "rule"; "unknown" otherwise.
std::string_view String(FilterMode m);
std::string MarshalText(FilterMode m);
// The three texts in any letter case; else "invalid mode".
Result<FilterMode> ParseFilterMode(std::string_view text);
Status UnmarshalText(std::string_view text, FilterMode& out);

// The text JSON forms.
void to_json(nlohmann::json& j, const DNSMode& v);
void to_json(nlohmann::ordered_json& j, const DNSMode& v);
void to_json(nlohmann::json& j, const DNSPrefer& v);
void to_json(nlohmann::ordered_json& j, const DNSPrefer& v);
void to_json(nlohmann::json& j, const FilterMode& v);
void to_json(nlohmann::ordered_json& j, const FilterMode& v);

// An HTTP protocol version of a DNS-over-HTTPS transport.
using HTTPVersion = std::string;
inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

}  // namespace bk::constant

template <>
struct fmt::formatter<bk::constant::DNSMode> : fmt::formatter<std::string_view> {
  auto format(bk::constant::DNSMode v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::String(v), ctx);
  }
};
template <>
struct fmt::formatter<bk::constant::DNSPrefer> : fmt::formatter<std::string_view> {
  auto format(bk::constant::DNSPrefer v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::String(v), ctx);
  }
};
template <>
struct fmt::formatter<bk::constant::FilterMode> : fmt::formatter<std::string_view> {
  auto format(bk::constant::FilterMode v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::String(v), ctx);
  }
};
