/*
 * Builds the metadata record for each accepted connection or packet and answers access checks
 * against process-wide prefix lists. The builders parse the target, fill in the addresses the
 * connection or packet reports, and run the caller's additions last so these can override anything
 * set before. The lists are immutable vectors behind atomic shared pointers: a setter swaps in a
 * new vector, while a reader keeps the one it loaded. Peer addresses are unmapped and stripped of
 * their zone before they are matched.
 */
#include "engine/adapter/inbound/inbound.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace bk::adapter::inbound {
namespace socks5 = transport::socks5;
namespace {

using PrefixesPtr = std::shared_ptr<const Prefixes>;

// Until the settings apply runs, every address is admitted, as with the
// default lan-allowed-ips of 0.0.0.0/0 and ::/0.
PrefixesPtr DefaultAllowed() {
  Prefixes p;
  p.push_back(*component::cidr::Prefix::Parse("0.0.0.0/0"));
  p.push_back(*component::cidr::Prefix::Parse("::/0"));
  return std::make_shared<const Prefixes>(std::move(p));
}

// The function-local static is built on first use, so a call during static initialization of
// another source file still finds a valid, non-null list.
std::atomic<PrefixesPtr>& SkipAuth() {
  static std::atomic<PrefixesPtr> v{std::make_shared<const Prefixes>()};
  return v;
}
std::atomic<PrefixesPtr>& Allowed() {
  static std::atomic<PrefixesPtr> v{DefaultAllowed()};
  return v;
}
std::atomic<PrefixesPtr>& DisAllowed() {
  static std::atomic<PrefixesPtr> v{std::make_shared<const Prefixes>()};
  return v;
}
std::atomic<bool> g_tfo{false};
std::atomic<bool> g_mptcp{false};

// Compares whole bytes first, then the leftover high bits. For a /20, two bytes must be equal and
// the third is compared under the mask 0xf0. Different families never match, so ::/0 doesn't cover
// an IPv4 address.
bool Contains(const component::cidr::Prefix& p, const net::IpAddr& ip) {
  if (!p.IsValid() || p.addr.family() != ip.family()) return false;
  auto a = p.addr.Bytes();
  auto b = ip.Bytes();
  int bits = p.bits;
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // Needed before the masked compare: after a full /32 or /128, i is one past the last address
  // byte. A /0 also ends here, matching its whole family.
  if (bits == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

// The peer's IP, unmapped and without zone; unset when unreadable.
net::IpAddr PeerIP(const net::AddrPtr& addr) {
  if (!addr) return {};
  auto ap = addr->AddrPort();
  if (!ap) return {};
  return ap->Addr().Unmap().WithZone("");
}

// The remote end becomes the source and the local end the inbound address; one that can't be read
// leaves its fields as they were.
void FromConn(constant::Metadata& m, const net::ConnPtr& c) {
  WithSrcAddr(c->RemoteAddr())(m);
  WithInAddr(c->LocalAddr())(m);
}

}  // namespace

// Reads one kind byte, the address, then a big-endian port. Each case checks the length before it
// writes, so a truncated target leaves the record unchanged.
void ParseSocksAddr(socks5::AddrView a, constant::Metadata& m) {
  if (a.empty()) return;
  switch (a[0]) {
    case socks5::kAtypIPv4:
      if (a.size() < 7) return;
      m.DstIP = net::IpAddr::FromBytes(a.subspan(1, 4));
      m.DstPort = static_cast<std::uint16_t>(a[5] << 8 | a[6]);
      break;
    case socks5::kAtypDomainName: {
      if (a.size() < 2) return;
      std::size_t n = a[1];
      // Kind, length byte, n name bytes and two port bytes: "example.com" has n = 11 and needs 15
      // bytes.
      if (a.size() < 2 + n + 2) return;
      std::string host(reinterpret_cast<const char*>(a.data() + 2), n);
      while (!host.empty() && host.back() == '.') host.pop_back();
      m.Host = std::move(host);
      m.DstPort = static_cast<std::uint16_t>(a[2 + n] << 8 | a[3 + n]);
      break;
    }
    case socks5::kAtypIPv6:
      if (a.size() < 19) return;
      m.DstIP = net::IpAddr::FromBytes(a.subspan(1, 16));
      m.DstPort = static_cast<std::uint16_t>(a[17] << 8 | a[18]);
      break;
    default:
      return;
  }
  m.DstIP = m.DstIP.Unmap();
}

// Splits the host by hand because the port is optional, then joins it again for SetRemoteAddress,
// which decides between IP and name.
void ParseHTTPAddr(std::string_view h, constant::Metadata& m) {
  std::string host;
  std::string port;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) {
      host = std::string(h);
    } else {
      // The brackets are dropped here, and JoinHostPort puts them back where an IPv6 host needs
      // them.
      host = std::string(h.substr(1, close - 1));
      auto rest = h.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') port = std::string(rest.substr(1));
    }
  } else {
    auto colon = h.rfind(':');
    auto tail = colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
    // An empty tail also counts as digits, so "example.com:" loses its colon and gets port 80.
    // With a non-numeric tail the whole text is kept as host.
    bool digits = std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (colon != std::string_view::npos && digits) {
      host = std::string(h.substr(0, colon));
      port = std::string(tail);
    } else {
      host = std::string(h);
    }
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (port.empty()) port = "80";
  (void)m.SetRemoteAddress(net::JoinHostPort(host, port));
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(socks5::AddrView target, const net::ConnPtr& source,
                                                       net::ConnPtr conn, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  ParseSocksAddr(target, *m);
  m->RawSrcAddr = source->RemoteAddr();
  m->RawDstAddr = source->LocalAddr();
  // Addresses come from source, the client's connection, not from conn, which is only passed
  // through to the caller.
  FromConn(*m, source);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view url_host, net::ConnPtr conn,
                                                        const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  ParseHTTPAddr(url_host, *m);
  m->Type = constant::Type::HTTPS;
  m->NetWork = constant::NetWork::TCP;
  // The raw addresses and FromConn read conn, so both must come before it is moved into the
  // result.
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  FromConn(*m, conn);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(socks5::AddrView target, net::ConnPtr conn,
                                                         constant::Type type, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  FromConn(*m, conn);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(socks5::AddrView target,
                                                                   constant::UDPPacketPtr packet, constant::Type type,
                                                                   const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  m->RawSrcAddr = packet->LocalAddr();
  // Taken from the record itself, so the target has to be parsed first.
  m->RawDstAddr = m->UDPAddr();
  WithSrcAddr(packet->LocalAddr())(*m);
  // Only packets that also implement UDPPacketInAddr know where they arrived; for others the
  // inbound address stays unset unless an addition supplies it.
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) WithInAddr(in->InAddr())(*m);
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

void SetSkipAuthPrefixes(Prefixes p) { SkipAuth().store(std::make_shared<const Prefixes>(std::move(p))); }
void SetAllowedIPs(Prefixes p) { Allowed().store(std::make_shared<const Prefixes>(std::move(p))); }
void SetDisAllowedIPs(Prefixes p) { DisAllowed().store(std::make_shared<const Prefixes>(std::move(p))); }
// Returns a copy, so changing it has no effect on the active list.
Prefixes SkipAuthPrefixes() { return *SkipAuth().load(); }
Prefixes AllowedIPs() { return *Allowed().load(); }
Prefixes DisAllowedIPs() { return *DisAllowed().load(); }

// Normalizes ip itself, so callers may pass a mapped or zoned address. An empty list or an invalid
// address matches nothing.
bool PrefixesContain(const Prefixes& list, const net::IpAddr& ip) {
  if (list.empty() || !ip.IsValid()) return false;
  auto plain = ip.Unmap().WithZone("");
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return Contains(p, plain); });
}

// The loaded pointer lives until the end of the full expression, so a concurrent
// SetSkipAuthPrefixes can't free the list during the search.
bool SkipAuthRemoteAddr(const net::AddrPtr& addr) { return PrefixesContain(*SkipAuth().load(), PeerIP(addr)); }

bool IsRemoteAddrDisAllowed(const net::AddrPtr& addr) {
  auto ip = PeerIP(addr);
  if (!ip.IsValid()) return false;
  // An empty allowed list admits nobody, while an empty disallowed list excludes nobody.
  return PrefixesContain(*Allowed().load(), ip) && !PrefixesContain(*DisAllowed().load(), ip);
}

void SetTfo(bool on) { g_tfo.store(on); }
bool Tfo() { return g_tfo.load(); }
void SetMPTCP(bool on) { g_mptcp.store(on); }
bool MPTCP() { return g_mptcp.load(); }

}  // namespace bk::adapter::inbound
