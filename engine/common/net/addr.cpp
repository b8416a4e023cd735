/*
 * Parses, formats, classifies, orders and hashes IP addresses, address-port pairs and host-port
 * texts. An IpAddr keeps an IPv4 address in the last four of its 16 bytes, and a family tag
 * decides which bytes count. AddrPort takes literal IPs only, while SocketAddr falls back to a
 * host name; both split their text with SplitHostPort and read the port with ParsePort.
 */
#include "engine/common/net/addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace bk::net {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendDec(std::string& out, unsigned v) {
  // Callers pass single bytes or ports, at most five digits. The buffer could not hold the largest
  // unsigned value.
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    AppendDec(out, b[i]);
  }
}

// Dotted quad, each part 0..255 without leading zeros.
bool ParseV4(std::string_view s, std::array<std::uint8_t, 4>& out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + unsigned(s[i] - '0');
      // Testing after each digit keeps v from overflowing, however long the run of digits is.
      if (v > 255) return false;
      ++i;
    }
    std::size_t len = i - start;
    // A lone "0" passes, while an empty part or "01" fails.
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    out[part++] = std::uint8_t(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Text left after the fourth part, as in "1.2.3.4.5", makes the whole parse fail.
  return i == s.size();
}

}  // namespace

IpAddr IpAddr::V4(const std::array<std::uint8_t, 4>& b) {
  IpAddr a;
  a.family_ = Family::kV4;
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  return a;
}

// The highest byte comes first: 0x7f000001 gives 127.0.0.1.
IpAddr IpAddr::V4(std::uint32_t h) {
  return V4(std::uint8_t(h >> 24), std::uint8_t(h >> 16), std::uint8_t(h >> 8), std::uint8_t(h));
}

IpAddr IpAddr::V6(const std::array<std::uint8_t, 16>& b, std::string zone) {
  IpAddr a;
  a.family_ = Family::kV6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

// Sixteen bytes stay IPv6 even when they hold a mapped IPv4 address; callers who want IPv4 must
// call Unmap. Any length other than 4 or 16 gives an invalid address.
IpAddr IpAddr::FromBytes(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return V4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<std::uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return V6(a);
  }
  return {};
}

IpAddr IpAddr::FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  std::string zone;
  if (auto id = v6.scope_id(); id != 0) {
    char name[IF_NAMESIZE];
    if (if_indextoname(id, name) != nullptr) {
      zone = name;
    } else {
      // An interface whose name cannot be found keeps its number as the zone, which ToAsio can
      // turn back into the scope id.
      zone = std::to_string(id);
    }
  }
  return V6(v6.to_bytes(), std::move(zone));
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  auto fail = [&] { return Failf("ParseAddr(\"{}\"): unable to parse IP", text); };
  if (text.empty()) return Fail(Error("ParseAddr(\"\"): unable to parse IP"));
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> b;
    if (!ParseV4(text, b)) return fail();
    return V4(b);
  }
  std::string_view body = text;
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    body = text.substr(0, pct);
    zone.assign(text.substr(pct + 1));
    if (zone.empty()) return Failf("ParseAddr(\"{}\"): zone must be a non-empty string", text);
  }
  // inet_pton needs a terminated string and a string_view has no terminator, so one byte of the
  // buffer is kept for the zero.
  if (body.size() >= INET6_ADDRSTRLEN) return fail();
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, body.data(), body.size());
  buf[body.size()] = 0;
  std::array<std::uint8_t, 16> b;
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return fail();
  // inet_pton accepts an embedded IPv4 tail with leading zeros in some
  // builds; hold it to the same strict form as plain IPv4.
  if (body.find('.') != std::string_view::npos) {
    std::array<std::uint8_t, 4> tail;
    if (!ParseV4(body.substr(body.rfind(':') + 1), tail)) return fail();
  }
  return V6(b, std::move(zone));
}

// True for ten zero bytes followed by two of 0xff, the form ::ffff:a.b.c.d.
bool IpAddr::Is4In6() const {
  if (family_ != Family::kV6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

int IpAddr::BitLen() const {
  switch (family_) {
    case Family::kV4:
      return 32;
    case Family::kV6:
      return 128;
    default:
      return 0;
  }
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // The IPv4 address is built afresh, so a zone on the mapped address is dropped.
  return V4(As4());
}

IpAddr IpAddr::WithZone(std::string zone) const {
  // Zones apply to IPv6 only; an IPv4 or invalid address is returned unchanged.
  if (family_ != Family::kV6) return *this;
  IpAddr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

std::array<std::uint8_t, 4> IpAddr::As4() const {
  if (Is4() || Is4In6()) return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  return {};
}

std::array<std::uint8_t, 16> IpAddr::As16() const {
  auto b = bytes_;
  if (Is4()) b[10] = b[11] = 0xff;
  return b;
}

// The span points into this object and must not outlive it. It has 4 or 16 bytes, or none for an
// invalid address.
std::span<const std::uint8_t> IpAddr::Bytes() const {
  switch (family_) {
    case Family::kV4:
      return {bytes_.data() + 12, 4};
    case Family::kV6:
      return {bytes_.data(), 16};
    default:
      return {};
  }
}

boost::asio::ip::address IpAddr::ToAsio() const {
  if (Is6()) {
    boost::asio::ip::address_v6 v6(bytes_);
    if (!zone_.empty()) {
      unsigned id = if_nametoindex(zone_.c_str());
      if (id == 0) {
        // A numeric zone is an interface index.
        auto r = std::from_chars(zone_.data(), zone_.data() + zone_.size(), id);
        // The whole zone must be a number. For "3x" from_chars has already stored 3 in id, so id
        // must be set back to 0.
        if (r.ec != std::errc() || r.ptr != zone_.data() + zone_.size()) id = 0;
      }
      v6.scope_id(id);
    }
    return v6;
  }
  // An invalid address also arrives here and becomes 0.0.0.0.
  return boost::asio::ip::address_v4(As4());
}

bool IpAddr::IsUnspecified() const {
  // Without this test an invalid address would count as unspecified, since all_of is true for an
  // empty span.
  if (!IsValid()) return false;
  auto b = Bytes();
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool IpAddr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

bool IpAddr::IsMulticast() const {
  if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
  if (Is6()) return bytes_[0] == 0xff;
  return false;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // The mask keeps the top two bits of the second byte, so the range runs from fe80 to febf.
  if (Is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool IpAddr::IsPrivate() const {
  if (Is4()) {
    const auto* b = bytes_.data() + 12;
    // The mask on the second byte accepts 172.16 to 172.31.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (Is6()) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

IpAddr IpAddr::Next() const {
  if (!IsValid()) return {};
  IpAddr a = *this;
  int lo = Is4() ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (++a.bytes_[i] != 0) return a;
  }
  return {};
}

IpAddr IpAddr::Prev() const {
  if (!IsValid()) return {};
  IpAddr a = *this;
  int lo = Is4() ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (a.bytes_[i]-- != 0) return a;
  }
  return {};
}

void IpAddr::AppendTo(std::string& out) const {
  if (Is4()) {
    AppendDotted(out, bytes_.data() + 12);
    return;
  }
  if (!Is6()) {
    out += "invalid IP";
    return;
  }
  if (Is4In6()) {
    out += "::ffff:";
    AppendDotted(out, bytes_.data() + 12);
  } else {
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = std::uint16_t(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::"; the first
    // such run wins a tie.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // The loop's own increment adds the last step past the run.
        i += best_len - 1;
        continue;
      }
      // The "::" already supplies the colon for the group after it. In 2001:db8::1 the run starts
      // at group 2 with length 5, so group 7 gets none.
      if (i > 0 && i != best + best_len) out.push_back(':');
      std::uint16_t v = g[i];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned nib = (v >> shift) & 0xf;
        // Leading zero digits are dropped, but the last digit is written even if it is 0, so a
        // lone zero group prints as "0".
        if (nib || started || shift == 0) {
          out.push_back(kHex[nib]);
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
}

std::string IpAddr::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  // Family decides first: invalid, then IPv4, then IPv6. A mapped address therefore never equals
  // its plain IPv4 form in this order.
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  BK_TRY(auto hp, SplitHostPort(text));
  auto port = ParsePort(hp.second);
  if (!port) return Failf("invalid port \"{}\" parsing \"{}\"", hp.second, text);
  BK_TRY(auto ip, IpAddr::Parse(hp.first));
  // A bracketed host must be IPv6, a bare one IPv4.
  if (ip.Is6() != (!text.empty() && text.front() == '[')) {
    return Failf("invalid ip:port \"{}\"", text);
  }
  return AddrPort(std::move(ip), *port);
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  std::string s;
  if (addr_.Is6()) s.push_back('[');
  addr_.AppendTo(s);
  if (addr_.Is6()) s.push_back(']');
  s.push_back(':');
  AppendDec(s, port_);
  return s;
}

// Does not fail: text that is not a literal IP, even an empty one, is kept as the host name, and
// addr_ stays invalid.
SocketAddr SocketAddr::FromHost(std::string_view host, std::uint16_t port) {
  SocketAddr sa;
  sa.port_ = port;
  if (auto ip = IpAddr::Parse(host)) {
    sa.addr_ = std::move(*ip);
  } else {
    sa.fqdn_.assign(host);
  }
  return sa;
}

Result<SocketAddr> SocketAddr::Parse(std::string_view text) {
  BK_TRY(auto hp, SplitHostPort(text));
  auto port = ParsePort(hp.second);
  if (!port) return Failf("invalid port \"{}\" parsing \"{}\"", hp.second, text);
  return FromHost(hp.first, *port);
}

SocketAddr SocketAddr::Unmap() const {
  SocketAddr sa = *this;
  sa.addr_ = addr_.Unmap();
  return sa;
}

std::string SocketAddr::AddrString() const {
  if (addr_.IsValid()) return addr_.String();
  return fqdn_;
}

std::string SocketAddr::String() const { return JoinHostPort(AddrString(), port_); }

std::string IpEndpointAddr::String() const {
  // An endpoint without an IP prints as ":80", not as the "invalid AddrPort" that AddrPort would
  // give.
  if (!ap_.Addr().IsValid()) return JoinHostPort("", ap_.Port());
  return ap_.String();
}

AddrPtr MakeTcpAddr(net::AddrPort ap) { return std::make_shared<TcpAddr>(std::move(ap)); }
AddrPtr MakeUdpAddr(net::AddrPort ap) { return std::make_shared<UdpAddr>(std::move(ap)); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) { return Failf("address {}: {}", hp, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return err(kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err(kMissingPort);
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the two match.
    if (end + 1 != i) {
      // ']' is followed by something other than the last colon.
      if (hp[end + 1] == ':') return err(kTooManyColons);
      return err(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    // The searches below start after the brackets already accepted, so they find only stray ones.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return err(kTooManyColons);
  }
  if (hp.find('[', j) != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return err("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string s;
  s.reserve(host.size() + port.size() + 3);
  // A colon in the host marks it as IPv6, and without brackets the port could not be split off
  // again.
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) s.push_back('[');
  s += host;
  if (bracket) s.push_back(']');
  s.push_back(':');
  s += port;
  return s;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, port);
  return JoinHostPort(host, std::string_view(buf, r.ptr));
}

// Accepts digits only, with no sign, space or service name. Leading zeros are allowed, so "0080"
// gives 80, and the limit is tested at each digit, before v can overflow.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return std::uint16_t(v);
}

}  // namespace bk::net

std::size_t std::hash<bk::net::IpAddr>::operator()(const bk::net::IpAddr& a) const noexcept {
  // FNV-1a over family, bytes and zone.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(std::uint8_t(a.family()));
  for (auto b : a.Bytes()) mix(b);
  for (char c : a.Zone()) mix(std::uint8_t(c));
  return std::size_t(h);
}

std::size_t std::hash<bk::net::AddrPort>::operator()(const bk::net::AddrPort& a) const noexcept {
  std::size_t h = std::hash<bk::net::IpAddr>()(a.Addr());
  // The multiplication spreads the port over the high bits too, so ports on one IP differ in more
  // than the low 16 bits.
  return h ^ (std::size_t(a.Port()) * 0x9e3779b97f4a7c15ull);
}
