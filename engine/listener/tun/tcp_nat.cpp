/*
 * Translates TCP packets in place between a client's flow and a local listener. Rewrite sends
 * client packets to the listener as coming from the NAT address with a port allocated per
 * connection, and turns the listener's answers back. by_port_ holds the sessions and by_flow_
 * finds the current port of a flow; every port in by_flow_ must also exist in by_port_. The FIN,
 * RST and ACK flags seen on the way decide when a port can be reused. The class takes no lock, so
 * its calls must not overlap.
 */
#include "engine/listener/tun/tcp_nat.h"

#include "engine/listener/tun/stack/packet.h"

#include <array>
#include <cstring>

namespace bk::listener::tun {

using ::bk::tun::stack::Load16;
using ::bk::tun::stack::Store16;

// Updates a checksum without reading the rest of the packet: undo the complement, add the
// complement of each old word and each new word, fold the carries and complement again. With field
// 0x1234, replacing 0x0a00 by 0x0b00 gives 0x1134. Both spans need an even length, since a
// trailing odd byte is skipped.
void ChecksumReplace(uint8_t* field, std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes) {
  uint32_t sum = static_cast<uint16_t>(~Load16(field));
  for (std::size_t i = 0; i + 1 < old_bytes.size(); i += 2) sum += static_cast<uint16_t>(~Load16(&old_bytes[i]));
  for (std::size_t i = 0; i + 1 < new_bytes.size(); i += 2) sum += Load16(&new_bytes[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  Store16(field, static_cast<uint16_t>(~sum));
}

// The same sum for a field that holds an uncomplemented partial sum, so it is neither inverted on
// reading nor on writing: here 0x1234 with 0x0a00 replaced by 0x0b00 becomes 0x1334.
void PartialChecksumReplace(uint8_t* field, std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes) {
  uint32_t sum = Load16(field);
  for (std::size_t i = 0; i + 1 < old_bytes.size(); i += 2) sum += static_cast<uint16_t>(~Load16(&old_bytes[i]));
  for (std::size_t i = 0; i + 1 < new_bytes.size(); i += 2) sum += Load16(&new_bytes[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  Store16(field, static_cast<uint16_t>(sum));
}

std::size_t TcpNat::FlowHash::operator()(const std::pair<Endpoint, Endpoint>& k) const {
  return ::bk::tun::stack::HashEndpoint(::bk::tun::stack::HashEndpoint(14695981039346656037ull, k.first), k.second);
}

TcpNat::TcpNat(IpAddress server, IpAddress nat, uint16_t listen_port, Clock* clock)
    : server_(server), nat_(nat), listen_port_(listen_port), clock_(clock) {}

SteadyTime TcpNat::Now() const { return (clock_ ? *clock_ : DefaultClock()).Steady(); }

// An established session that has not closed keeps its port however long it is idle. Closed
// sessions and handshakes that never finished give it up after kLinger.
bool TcpNat::Reusable(const Session& s, SteadyTime now) const {
  if (s.established && !s.closed) return false;
  return now - s.since >= kLinger;
}

// Searches onwards from the last port handed out and wraps after 65535, so a freed port rests as
// long as possible. Each port is tried at most once, and the result is empty when none can be
// used.
std::optional<uint16_t> TcpNat::Allocate(const NatFlow& flow) {
  constexpr uint32_t kPorts = 65536 - kFirstPort;
  SteadyTime now = Now();
  for (uint32_t tries = 0; tries < kPorts; ++tries) {
    uint16_t port = next_port_;
    next_port_ = next_port_ == 65535 ? kFirstPort : static_cast<uint16_t>(next_port_ + 1);
    if (port == listen_port_) continue;
    auto it = by_port_.find(port);
    if (it != by_port_.end()) {
      if (!Reusable(it->second, now)) continue;
      auto f = by_flow_.find({it->second.flow.source, it->second.flow.destination});
      // The flow may have moved to a newer port. If it went from 20000 to 20001, recycling 20000
      // must leave the entry for 20001 in place.
      if (f != by_flow_.end() && f->second == port) by_flow_.erase(f);
      by_port_.erase(it);
    }
    by_port_[port] = Session{flow, now};
    by_flow_[{flow.source, flow.destination}] = port;
    return port;
  }
  return std::nullopt;
}

std::optional<NatFlow> TcpNat::Lookup(uint16_t nat_port) const {
  auto it = by_port_.find(nat_port);
  if (it == by_port_.end()) return std::nullopt;
  return it->second.flow;
}

// All drops are decided before the first write to p, so a dropped packet keeps its bytes.
TcpNat::Verdict TcpNat::Rewrite(std::span<uint8_t> p, bool partial_checksum) {
  if (p.size() < 20) return Verdict::kDrop;
  uint8_t version = p[0] >> 4;
  std::size_t ip_len;
  std::size_t addr_off, addr_size;
  if (version == 4) {
    ip_len = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (ip_len < 20 || p.size() < ip_len + 20 || p[9] != ::bk::tun::stack::kProtoTcp) return Verdict::kDrop;
    // Fragments carry no ports to translate; the kernel's TCP does not
    // send any with path MTU discovery on.
    if ((Load16(&p[6]) & 0x3fff) != 0) return Verdict::kDrop;
    addr_off = 12;
    addr_size = 4;
  } else if (version == 6) {
    ip_len = 40;
    // 40 bytes of IPv6 header and 20 of TCP. TCP must follow directly, so packets with extension
    // headers are dropped.
    if (p.size() < 60 || p[6] != ::bk::tun::stack::kProtoTcp) return Verdict::kDrop;
    addr_off = 8;
    addr_size = 16;
  } else {
    return Verdict::kDrop;
  }
  if ((version == 4) != server_.Is4()) return Verdict::kDrop;
  uint8_t* src = &p[addr_off];
  uint8_t* dst = &p[addr_off + addr_size];
  uint8_t* tcp = &p[ip_len];
  uint8_t flags = tcp[13];
  uint16_t sport = Load16(&tcp[0]);
  uint16_t dport = Load16(&tcp[2]);

  std::array<uint8_t, 36> old_bytes{};  // both addresses and both ports
  // Saved before the packet is overwritten, as the checksum updates need the old words. IPv4 fills
  // 12 of the 36 bytes.
  std::memcpy(old_bytes.data(), src, addr_size * 2);
  std::memcpy(old_bytes.data() + addr_size * 2, tcp, 4);
  std::array<uint8_t, 36> new_bytes{};

  bool from_listener = std::memcmp(src, server_.data(), addr_size) == 0 && sport == listen_port_ &&
                       std::memcmp(dst, nat_.data(), addr_size) == 0;
  Endpoint new_src, new_dst;
  if (from_listener) {
    // The listener answers to the allocated port, which identifies the session. The client then
    // sees the address it dialled as the source.
    auto it = by_port_.find(dport);
    if (it == by_port_.end()) return Verdict::kDrop;
    Session& s = it->second;
    new_src = s.flow.destination;
    new_dst = s.flow.source;
    if (flags & ::bk::tun::stack::kTcpFin) s.server_fin = true;
    if ((flags & ::bk::tun::stack::kTcpRst) || (s.server_fin && s.client_fin)) {
      // Set only on the first close, so retransmitted FIN or RST packets do not prolong the linger
      // time.
      if (!s.closed) s.since = Now();
      s.closed = true;
    }
  } else {
    Endpoint from{version == 4 ? IpAddress::V4(src) : IpAddress::V6(src), sport};
    Endpoint to{version == 4 ? IpAddress::V4(dst) : IpAddress::V6(dst), dport};
    uint16_t port = 0;
    bool syn_only = (flags & (::bk::tun::stack::kTcpSyn | ::bk::tun::stack::kTcpAck)) == ::bk::tun::stack::kTcpSyn;
    auto it = by_flow_.find({from, to});
    if (it != by_flow_.end() && syn_only && by_port_[it->second].closed) {
      // The client reuses its port for a new connection: give it a fresh
      // port, the old one may still be in TIME_WAIT at the listener.
      by_flow_.erase(it);
      it = by_flow_.end();
    }
    if (it != by_flow_.end()) {
      port = it->second;
      Session& s = by_port_[port];
      // An ACK from the client shows that the handshake went through; from here on Reusable
      // protects the port until the session closes.
      if (!syn_only && (flags & ::bk::tun::stack::kTcpAck)) s.established = true;
      if (flags & ::bk::tun::stack::kTcpFin) s.client_fin = true;
      if ((flags & ::bk::tun::stack::kTcpRst) || (s.server_fin && s.client_fin)) {
        if (!s.closed) s.since = Now();
        s.closed = true;
      }
    } else {
      // Only a plain SYN opens a session. Other packets of an unknown flow have no listener
      // connection to belong to.
      if ((flags & (::bk::tun::stack::kTcpSyn | ::bk::tun::stack::kTcpAck | ::bk::tun::stack::kTcpRst)) != ::bk::tun::stack::kTcpSyn) {
        return Verdict::kDrop;
      }
      auto got = Allocate({from, to});
      if (!got) return Verdict::kDrop;
      port = *got;
    }
    new_src = {nat_, port};
    new_dst = {server_, listen_port_};
  }
  std::memcpy(src, new_src.addr.data(), addr_size);
  std::memcpy(dst, new_dst.addr.data(), addr_size);
  Store16(&tcp[0], new_src.port);
  Store16(&tcp[2], new_dst.port);
  // Read back in the same layout as old_bytes, addresses first and then ports, so both checksum
  // updates can use a common prefix of the two arrays.
  std::memcpy(new_bytes.data(), src, addr_size * 2);
  std::memcpy(new_bytes.data() + addr_size * 2, tcp, 4);
  std::size_t n = addr_size * 2 + 4;
  if (partial_checksum) {
    // Only the pseudo-header (the addresses) is in a partial sum; the
    // ports are summed when the checksum is completed.
    PartialChecksumReplace(&tcp[16], std::span(old_bytes.data(), addr_size * 2),
                           std::span(new_bytes.data(), addr_size * 2));
  } else {
    // The TCP checksum covers the ports and, through the pseudo-header, the addresses: 12 bytes
    // for IPv4 and 36 for IPv6.
    ChecksumReplace(&tcp[16], std::span(old_bytes.data(), n), std::span(new_bytes.data(), n));
  }
  if (version == 4) {
    ChecksumReplace(&p[10], std::span(old_bytes.data(), 8), std::span(new_bytes.data(), 8));
  }
  return Verdict::kForward;
}

}  // namespace bk::listener::tun
