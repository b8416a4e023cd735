// Parsing and building of the IPv4, IPv6, TCP, UDP and ICMP packets the
// stack exchanges with its device. Parsers validate lengths and checksums
// and return false on anything malformed; they never allocate.
#pragma once

#include "engine/listener/tun/stack/address.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace bk::tun::stack {

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmpV6 = 58;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One IP packet (or fragment) as read from the device.
struct IpPacket {
  uint8_t version = 0;
  IpAddress src, dst;
  uint8_t protocol = 0;  // upper-layer protocol after extension headers
  uint8_t ttl = 0;
  std::span<const uint8_t> header;   // IP header including extension headers
  std::span<const uint8_t> payload;  // upper-layer bytes (of this fragment)
  bool fragment = false;
  uint32_t frag_id = 0;
  uint32_t frag_offset = 0;  // bytes
  bool more_fragments = false;
};

bool ParseIp(std::span<const uint8_t> data, IpPacket& out);

struct TcpOptions {
  uint16_t mss = 0;  // 0: absent
  int wscale = -1;   // -1: absent
  bool sack_permitted = false;
  bool has_timestamp = false;
  uint32_t ts_val = 0;
  uint32_t ts_ecr = 0;
  uint8_t sack_count = 0;
  std::array<std::pair<uint32_t, uint32_t>, 4> sack{};
};

struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions options;
  std::span<const uint8_t> payload;

  // Sequence space the segment occupies (SYN and FIN count one each).
  uint32_t SeqLen() const {
    return static_cast<uint32_t>(payload.size()) + ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
  }
};

// src/dst are taken from the IP packet for the checksum.
bool ParseTcp(const IpPacket& ip, TcpSegment& out, bool verify_checksum = true);

struct UdpDatagram {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::span<const uint8_t> payload;
};
bool ParseUdp(const IpPacket& ip, UdpDatagram& out, bool verify_checksum = true);

struct IcmpMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t ident = 0;
  uint16_t seq = 0;
  std::span<const uint8_t> data;  // after the 8-byte header
};
bool ParseIcmp(const IpPacket& ip, IcmpMessage& out);

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kIcmp6EchoRequest = 128;
inline constexpr uint8_t kIcmp6EchoReply = 129;

inline std::size_t IpHeaderSize(const IpAddress& a) { return a.Is4() ? 20 : 40; }

// Writes an IP header for a payload of len bytes at out (20 or 40 bytes).
void WriteIpHeader(uint8_t* out, const IpAddress& src, const IpAddress& dst, uint8_t protocol,
                   std::size_t payload_len, uint16_t ident = 0);

struct TcpHeaderFields {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  // Options, written in this order; SYN options only with SYN.
  uint16_t mss = 0;
  int wscale = -1;
  bool sack_permitted = false;
  bool timestamp = false;
  uint32_t ts_val = 0;
  uint32_t ts_ecr = 0;
  uint8_t sack_count = 0;
  std::array<std::pair<uint32_t, uint32_t>, 4> sack{};
};

// Upper bound of the IP + TCP headers the builder writes.
inline constexpr std::size_t kMaxTcpHeaders = 40 + 60;

// Builds a whole IP packet with a TCP segment into out (which must hold
// headers plus payload) and returns its length. The payload may be given in
// two pieces (a ring buffer's wrap).
std::size_t BuildTcp(uint8_t* out, const IpAddress& src, const IpAddress& dst, const TcpHeaderFields& h,
                     std::span<const uint8_t> payload1, std::span<const uint8_t> payload2 = {});

// A whole IP packet carrying one UDP datagram (not fragmented).
std::vector<uint8_t> BuildUdp(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload);

// An echo reply or request with the given fields.
std::vector<uint8_t> BuildIcmpEcho(const IpAddress& src, const IpAddress& dst, bool reply, uint16_t ident,
                                   uint16_t seq, std::span<const uint8_t> data);

// Splits a whole IP packet that the stack built into fragments of at most
// mtu bytes; a packet that fits is returned unchanged. An MTU too small for
// any fragment gives an empty list.
std::vector<std::vector<uint8_t>> Fragment(std::vector<uint8_t> packet, std::size_t mtu, uint32_t ident);

}  // namespace bk::tun::stack
