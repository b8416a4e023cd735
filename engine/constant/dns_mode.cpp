/*
 * Converts the DNS mode, address-family preference and filter mode enums to and from text. Each
 * enum has one constexpr table in which a name's position is the enumerator's number, so the
 * tables must keep the numbering of the header. Printing goes through Lookup, and MarshalText and
 * JSON both build on String. Parsing goes through Find, which the UnmarshalText hooks reach by way
 * of the Parse functions.
 */
#include "engine/constant/dns_mode.h"

#include "engine/constant/lower_case.h"

#include <nlohmann/json.hpp>

#include <array>

namespace bk::constant {

namespace {

// The range check runs on the signed 64-bit value before it becomes an index. Both -1 and N give
// `other` instead of reading outside the array.
template <class E, std::size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& names, E v, std::string_view other) {
  auto i = static_cast<std::int64_t>(v);
  if (i < 0 || i >= std::int64_t(N)) return other;
  return names[std::size_t(i)];
}

// Finds the lower-cased text among the first `count` names.
template <std::size_t N>
int Find(const std::array<std::string_view, N>& names, std::size_t count, std::string_view text) {
  // Only the input is lowered, so a table entry containing a capital letter could never match.
  std::string lower = LowerASCII(text);
  for (std::size_t i = 0; i < count && i < N; ++i) {
    if (names[i] == lower) return int(i);
  }
  return -1;
}

constexpr std::array<std::string_view, 4> kDNSModes = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPrefers = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModes = {"blacklist", "whitelist", "rule"};

}  // namespace

std::string_view String(DNSMode m) { return Lookup(kDNSModes, m, "unknown"); }
std::string MarshalText(DNSMode m) { return std::string(String(m)); }

// "FAKE-IP" is lowered and found at index 1, giving FakeIP. The search stops before index 3.
Result<DNSMode> ParseDNSMode(std::string_view text) {
  // "hosts" is the engine's own mark and is not accepted from configuration.
  int i = Find(kDNSModes, 3, text);
  if (i < 0) return Fail("invalid mode");
  return static_cast<DNSMode>(i);
}

Status UnmarshalText(std::string_view text, DNSMode& out) {
  // A failed parse returns here before out is assigned.
  BK_TRY(out, ParseDNSMode(text));
  return Ok();
}

std::string_view String(DNSPrefer p) { return Lookup(kDNSPrefers, p, "dual"); }
std::string MarshalText(DNSPrefer p) { return std::string(String(p)); }

DNSPrefer ParseDNSPrefer(std::string_view text) {
  int i = Find(kDNSPrefers, kDNSPrefers.size(), text);
  // Find's -1 becomes DualStack, the same fallback that String uses for numbers outside the table.
  return i < 0 ? DNSPrefer::DualStack : static_cast<DNSPrefer>(i);
}

Status UnmarshalText(std::string_view text, DNSPrefer& out) {
  out = ParseDNSPrefer(text);
  return Ok();
}

std::string_view String(FilterMode m) { return Lookup(kFilterModes, m, "unknown"); }
std::string MarshalText(FilterMode m) { return std::string(String(m)); }

Result<FilterMode> ParseFilterMode(std::string_view text) {
  int i = Find(kFilterModes, kFilterModes.size(), text);
  if (i < 0) return Fail("invalid mode");
  return static_cast<FilterMode>(i);
}

Status UnmarshalText(std::string_view text, FilterMode& out) {
  BK_TRY(out, ParseFilterMode(text));
  return Ok();
}

void to_json(nlohmann::json& j, const DNSMode& v) { j = MarshalText(v); }
void to_json(nlohmann::ordered_json& j, const DNSMode& v) { j = MarshalText(v); }
void to_json(nlohmann::json& j, const DNSPrefer& v) { j = MarshalText(v); }
void to_json(nlohmann::ordered_json& j, const DNSPrefer& v) { j = MarshalText(v); }
void to_json(nlohmann::json& j, const FilterMode& v) { j = MarshalText(v); }
void to_json(nlohmann::ordered_json& j, const FilterMode& v) { j = MarshalText(v); }

}  // namespace bk::constant
