// Readers of the TUN settings' text forms.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bk::listener::tun {

struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Appends "start:end" texts to ranges; values are narrowed to `bits`.
Status ParseRange(std::vector<Range>& ranges, const std::vector<std::string>& texts, int bits);

// A hardware address in colon, hyphen or dot notation.
Result<std::vector<uint8_t>> ParseMac(const std::string& text);

// One dns-hijack entry ("udp://8.8.8.8:53", "any:53", "[::]:53").
Result<net::AddrPort> ParseDnsHijack(const std::string& entry);

}  // namespace bk::listener::tun
