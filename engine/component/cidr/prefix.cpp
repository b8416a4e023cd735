#include "engine/component/cidr/prefix.h"

#include "engine/common/text/quote.h"

namespace bk::component::cidr {

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Error(fmt::format("invalid prefix {}: {}", text::Quote(text), why)));
  };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  std::string_view addr_text = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  // Checked before the address is parsed, because the address parser itself accepts a zone.
  if (addr_text.find('%') != std::string_view::npos) return bad("IPv6 zones cannot be present in a prefix");
  auto addr = net::IpAddr::Parse(addr_text);
  if (!addr) return bad(addr.error().Message());
  // Three digits at most keep the sum below 1000, so it cannot overflow. "0" passes but "08" does
  // not.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return bad("bad bits after slash");
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return bad("bad bits after slash");
    bits = bits * 10 + (c - '0');
  }
  // The limit depends on the family: 33 is refused for IPv4 but fits IPv6.
  if (bits > addr->BitLen()) return bad("prefix length out of range");
  return Prefix{*addr, bits};
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr.String(), bits);
}

}  // namespace bk::component::cidr
