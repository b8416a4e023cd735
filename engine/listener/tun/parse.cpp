/*
 * Reads the text forms of TUN settings into numbers, ranges, hardware addresses and DNS targets.
 * ParseRange splits at the colon and sends each half through ParseUint32, while ParseMac builds
 * its bytes from pairs of HexVal digits. Failures come back as error results that quote the
 * offending text or wrap the inner cause.
 */
#include "engine/listener/tun/parse.h"

#include <charconv>

namespace bk::listener::tun {
namespace {

// Picks the base from a 0x, 0o or 0b prefix, so "0x10" gives 16 and "0b11" gives 3. A bare leading
// zero stays decimal: "010" is 10.
Result<uint32_t> ParseUint32(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The scan must end exactly at the end of the text, otherwise "12a" would pass as 12.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
    return Failf("strconv.ParseUint: parsing \"{}\": invalid syntax", s);
  }
  if (v > 0xffffffffull) return Failf("strconv.ParseUint: parsing \"{}\": value out of range", s);
  return static_cast<uint32_t>(v);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Stops at the first bad text; ranges appended before it stay in the vector.
Status ParseRange(std::vector<Range>& ranges, const std::vector<std::string>& texts, int bits) {
  for (const auto& t : texts) {
    auto colon = t.find(':');
    if (colon == std::string::npos) return Fail("missing ':' in range: " + t);
    if (colon == 0) return Fail("missing range start: " + t);
    if (colon == t.size() - 1) return Fail("missing range end: " + t);
    auto start = ParseUint32(std::string_view(t).substr(0, colon));
    if (!start) return Fail(Error::Wrap("parse range start", start.error()));
    auto end = ParseUint32(std::string_view(t).substr(colon + 1));
    if (!end) return Fail(Error::Wrap("parse range end", end.error()));
    // Shifting a 32-bit value by 32 is undefined, hence the separate full mask. With 16 bits the
    // mask is 0xffff, so 70000 becomes 4464.
    uint32_t mask = bits >= 32 ? 0xffffffffu : ((1u << bits) - 1);
    ranges.push_back({*start & mask, *end & mask});
  }
  return {};
}

Result<std::vector<uint8_t>> ParseMac(const std::string& s) {
  auto bad = [&] { return Fail("address " + s + ": invalid MAC address"); };
  std::vector<uint8_t> out;
  // The length test comes first so that s[4] exists; 14 characters is the six-byte dotted form.
  if (s.size() >= 14 && s[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((s.size() + 1) % 5 != 0) return bad();
    for (std::size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 > s.size() || (i + 4 < s.size() && s[i + 4] != '.')) return bad();
      for (std::size_t j = 0; j < 4; j += 2) {
        int hi = HexVal(s[i + j]), lo = HexVal(s[i + j + 1]);
        if (hi < 0 || lo < 0) return bad();
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
  } else if (s.size() >= 17 && (s[2] == ':' || s[2] == '-')) {
    char sep = s[2];
    if ((s.size() + 1) % 3 != 0) return bad();
    // The first separator fixes the one required throughout, and the last pair has none after it.
    for (std::size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != sep) return bad();
      int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
      if (hi < 0 || lo < 0) return bad();
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  } else {
    return bad();
  }
  // The shape checks alone let other lengths through: 20 characters with colons give seven bytes,
  // which is refused here.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return bad();
  return out;
}

Result<net::AddrPort> ParseDnsHijack(const std::string& entry) {
  std::string rest = entry;
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  if (auto p = rest.find("any"); p != std::string::npos) rest.replace(p, 3, "0.0.0.0");
  auto ap = net::AddrPort::Parse(rest);
  if (!ap) return Fail(Error::Wrap("parse dns-hijack url error", ap.error()));
  return *ap;
}

}  // namespace bk::listener::tun
