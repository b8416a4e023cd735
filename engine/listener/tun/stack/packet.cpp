/*
 * Turns raw bytes into views of IP packets and their TCP, UDP or ICMP contents, and builds such
 * packets back into bytes. ParseIp runs first: the IpPacket it fills supplies the payload and the
 * addresses the transport parsers need for pseudo-header sums. Parsed spans point into the
 * caller's buffer, which must outlive them. Builders leave room for the IP header and compute the
 * transport checksum last, over the finished segment; Fragment then cuts a packet larger than the
 * MTU. Checksums are stored with memcpy rather than Store16 because the checksum functions return
 * them already in memory order.
 */
#include "engine/listener/tun/stack/packet.h"

#include "engine/listener/tun/stack/checksum.h"

#include <algorithm>
#include <cstring>

namespace bk::tun::stack {

namespace {

// The size test comes first because the fixed fields are read by index right after it.
bool ParseIpv4(std::span<const uint8_t> d, IpPacket& out) {
  if (d.size() < 20) return false;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and more than 20 means IP
  // options.
  std::size_t ihl = (d[0] & 0x0f) * 4u;
  std::size_t total = Load16(&d[2]);
  if (ihl < 20 || total < ihl || total > d.size()) return false;
  // Summing a header together with its stored checksum gives 0 when it is intact.
  if (Checksum(d.data(), ihl) != 0) return false;
  out.version = 4;
  out.src = IpAddress::V4(&d[12]);
  out.dst = IpAddress::V4(&d[16]);
  out.protocol = d[9];
  out.ttl = d[8];
  out.header = d.subspan(0, ihl);
  // Ends at the header's total length, not at d.size(), so trailing bytes after the packet never
  // reach the transport parsers.
  out.payload = d.subspan(ihl, total - ihl);
  uint16_t frag = Load16(&d[6]);
  out.more_fragments = (frag & 0x2000) != 0;
  // The field counts 8-byte units: a value of 157 means byte 1256 of the original payload.
  out.frag_offset = (frag & 0x1fffu) * 8u;
  out.fragment = out.more_fragments || out.frag_offset != 0;
  out.frag_id = Load16(&d[4]);
  return true;
}

// Extension headers are walked until another protocol number turns up. On a false return, out may
// already be partly filled, so callers must not use it.
bool ParseIpv6(std::span<const uint8_t> d, IpPacket& out) {
  if (d.size() < 40) return false;
  std::size_t plen = Load16(&d[4]);
  if (40 + plen > d.size()) return false;  // jumbograms are not supported
  out.version = 6;
  out.src = IpAddress::V6(&d[8]);
  out.dst = IpAddress::V6(&d[24]);
  out.ttl = d[7];
  out.fragment = false;
  out.more_fragments = false;
  out.frag_offset = 0;
  uint8_t next = d[6];
  std::size_t off = 40;
  std::size_t end = 40 + plen;
  // Walk the extension headers; a bounded count keeps crafted chains cheap.
  for (int hops = 0; hops < 8; ++hops) {
    if (next == 0 || next == 43 || next == 60) {
      if (off + 8 > end) return false;
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16. The
      // result is therefore at least 8, and off advances on every hop.
      std::size_t len = (d[off + 1] + 1u) * 8u;
      if (off + len > end) return false;
      next = d[off];
      off += len;
      continue;
    }
    if (next == 44) {
      if (off + 8 > end) return false;
      uint16_t fo = Load16(&d[off + 2]);
      out.fragment = true;
      // The offset sits above three low bits, so masking them off yields bytes without a shift:
      // 0x04d1 is offset 1232 with the more-fragments bit set.
      out.frag_offset = (fo & 0xfff8u);
      out.more_fragments = (fo & 1) != 0;
      out.frag_id = Load32(&d[off + 4]);
      next = d[off];
      off += 8;
      // Such a packet carries a fragment header but is complete, so it must not be sent to
      // reassembly.
      if (out.frag_offset == 0 && !out.more_fragments) out.fragment = false;  // atomic fragment
      continue;
    }
    break;
  }
  // After eight hops next may still name an extension header; that chain is rejected instead of
  // passing the header off as payload.
  if (next == 0 || next == 43 || next == 60 || next == 44) return false;
  out.protocol = next;
  // The header span includes the extension headers and any fragment header, so it can be longer
  // than 40 bytes.
  out.header = d.subspan(0, off);
  out.payload = d.subspan(off, end - off);
  return true;
}

// Returns the position after the last option. Each group is padded to a multiple of four bytes,
// since the TCP data offset counts 32-bit words. The caller must keep the total within 40 bytes: a
// timestamp takes 12, which leaves room for three SACK blocks (4 + 3 * 8 = 28).
uint8_t* WriteOptions(uint8_t* p, const TcpHeaderFields& h) {
  if (h.flags & kTcpSyn) {
    if (h.mss) {
      p[0] = 2;
      p[1] = 4;
      Store16(p + 2, h.mss);
      p += 4;
    }
    if (h.sack_permitted) {
      // NOP NOP SACK-permitted keeps the rest aligned.
      p[0] = 1;
      p[1] = 1;
      p[2] = 4;
      p[3] = 2;
      p += 4;
    }
    // Zero is a valid shift and is still announced; a negative value omits the option.
    if (h.wscale >= 0) {
      p[0] = 1;
      p[1] = 3;
      p[2] = 3;
      p[3] = static_cast<uint8_t>(h.wscale);
      p += 4;
    }
  }
  if (h.timestamp) {
    p[0] = 1;
    p[1] = 1;
    p[2] = 8;
    p[3] = 10;
    Store32(p + 4, h.ts_val);
    Store32(p + 8, h.ts_ecr);
    p += 12;
  }
  if (h.sack_count) {
    p[0] = 1;
    p[1] = 1;
    p[2] = 5;
    // The option length covers its own two bytes but not the two NOPs: two blocks give 18, or 20
    // bytes with padding.
    p[3] = static_cast<uint8_t>(2 + 8 * h.sack_count);
    p += 4;
    for (int i = 0; i < h.sack_count; ++i) {
      Store32(p, h.sack[i].first);
      Store32(p + 4, h.sack[i].second);
      p += 8;
    }
  }
  return p;
}

}  // namespace

// Dispatches on the version nibble; the empty check must precede the read of data[0].
bool ParseIp(std::span<const uint8_t> data, IpPacket& out) {
  if (data.empty()) return false;
  switch (data[0] >> 4) {
    case 4:
      return ParseIpv4(data, out);
    case 6:
      return ParseIpv6(data, out);
    default:
      return false;
  }
}

// Expects the payload to hold the whole segment, because both the checksum and the pseudo-header
// length use its full size. Broken options do not reject the segment: parsing stops there and
// keeps those read so far.
bool ParseTcp(const IpPacket& ip, TcpSegment& out, bool verify_checksum) {
  auto d = ip.payload;
  if (d.size() < 20) return false;
  // The high nibble counts 32-bit words, so 0xb0 gives a 44-byte header: 20 fixed bytes and 24 of
  // options.
  std::size_t doff = (d[12] >> 4) * 4u;
  if (doff < 20 || doff > d.size()) return false;
  if (verify_checksum) {
    uint64_t sum = PseudoHeaderSum(ip.src, ip.dst, kProtoTcp, static_cast<uint32_t>(d.size()));
    if (ChecksumFinish(ChecksumAdd(sum, d.data(), d.size())) != 0) return false;
  }
  out.src_port = Load16(&d[0]);
  out.dst_port = Load16(&d[2]);
  out.seq = Load32(&d[4]);
  out.ack = Load32(&d[8]);
  // Keeps the six low flag bits, FIN to URG; the two above them are dropped.
  out.flags = d[13] & 0x3f;
  out.window = Load16(&d[14]);
  out.payload = d.subspan(doff);
  // Clears what an earlier segment left behind when the caller reuses out.
  out.options = TcpOptions{};
  std::size_t i = 20;
  while (i < doff) {
    uint8_t kind = d[i];
    if (kind == 0) break;
    // A NOP is a single byte with no length field, so it must be handled before d[i + 1] is read
    // as a length.
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) break;
    std::size_t len = d[i + 1];
    // A length of 0 would leave i in place and loop forever; one past doff would read payload as
    // option data.
    if (len < 2 || i + len > doff) break;
    const uint8_t* o = &d[i];
    switch (kind) {
      case 2:
        if (len == 4) out.options.mss = Load16(o + 2);
        break;
      case 3:
        // 14 is the largest window shift TCP allows; larger values are lowered to it.
        if (len == 3) out.options.wscale = std::min<int>(o[2], 14);
        break;
      case 4:
        if (len == 2) out.options.sack_permitted = true;
        break;
      case 5: {
        std::size_t n = (len - 2) / 8;
        // This break leaves only the switch; the malformed SACK option is skipped and parsing goes
        // on.
        if ((len - 2) % 8 != 0) break;
        n = std::min<std::size_t>(n, 4);
        out.options.sack_count = static_cast<uint8_t>(n);
        for (std::size_t k = 0; k < n; ++k) {
          out.options.sack[k] = {Load32(o + 2 + 8 * k), Load32(o + 6 + 8 * k)};
        }
        break;
      }
      case 8:
        if (len == 10) {
          out.options.has_timestamp = true;
          out.options.ts_val = Load32(o + 2);
          out.options.ts_ecr = Load32(o + 6);
        }
        break;
      default:
        break;
    }
    i += len;
  }
  return true;
}

// The UDP length field, not the IP payload size, bounds both the checksum and the data, so bytes
// beyond it are ignored.
bool ParseUdp(const IpPacket& ip, UdpDatagram& out, bool verify_checksum) {
  auto d = ip.payload;
  if (d.size() < 8) return false;
  std::size_t len = Load16(&d[4]);
  if (len < 8 || len > d.size()) return false;
  uint16_t ck = Load16(&d[6]);
  if (ck == 0 && ip.version == 6) return false;  // mandatory for IPv6
  // A zero checksum on IPv4 means the sender computed none, so the datagram is accepted unchecked.
  if (ck != 0 && verify_checksum) {
    uint64_t sum = PseudoHeaderSum(ip.src, ip.dst, kProtoUdp, static_cast<uint32_t>(len));
    if (ChecksumFinish(ChecksumAdd(sum, d.data(), len)) != 0) return false;
  }
  out.src_port = Load16(&d[0]);
  out.dst_port = Load16(&d[2]);
  out.payload = d.subspan(8, len - 8);
  return true;
}

// Always verifies the checksum, unlike the TCP and UDP parsers. ICMPv6 adds the pseudo-header to
// the sum, ICMPv4 does not.
bool ParseIcmp(const IpPacket& ip, IcmpMessage& out) {
  auto d = ip.payload;
  if (d.size() < 8) return false;
  uint64_t sum = 0;
  if (ip.protocol == kProtoIcmpV6) {
    sum = PseudoHeaderSum(ip.src, ip.dst, kProtoIcmpV6, static_cast<uint32_t>(d.size()));
  }
  if (ChecksumFinish(ChecksumAdd(sum, d.data(), d.size())) != 0) return false;
  out.type = d[0];
  out.code = d[1];
  out.ident = Load16(&d[4]);
  out.seq = Load16(&d[6]);
  out.data = d.subspan(8);
  return true;
}

// The family of src alone picks the layout, so dst must be of the same family. The length field
// has 16 bits, which limits an IPv4 payload to 65515 bytes. ident is written for IPv4 only.
void WriteIpHeader(uint8_t* out, const IpAddress& src, const IpAddress& dst, uint8_t protocol,
                   std::size_t payload_len, uint16_t ident) {
  if (src.Is4()) {
    out[0] = 0x45;
    out[1] = 0;
    Store16(out + 2, static_cast<uint16_t>(20 + payload_len));
    Store16(out + 4, ident);
    // Sets Don't Fragment with offset 0; Fragment overwrites this field when it splits the packet.
    Store16(out + 6, 0x4000);
    out[8] = 64;
    out[9] = protocol;
    // The checksum field must be zero while the header is summed.
    out[10] = out[11] = 0;
    std::memcpy(out + 12, src.data(), 4);
    std::memcpy(out + 16, dst.data(), 4);
    uint16_t ck = Checksum(out, 20);
    std::memcpy(out + 10, &ck, 2);
    return;
  }
  out[0] = 0x60;
  out[1] = out[2] = out[3] = 0;
  Store16(out + 4, static_cast<uint16_t>(payload_len));
  out[6] = protocol;
  out[7] = 64;
  std::memcpy(out + 8, src.data(), 16);
  std::memcpy(out + 24, dst.data(), 16);
}

// Writes the TCP part first, because the options decide the header length that the IP length and
// the checksum depend on.
std::size_t BuildTcp(uint8_t* out, const IpAddress& src, const IpAddress& dst, const TcpHeaderFields& h,
                     std::span<const uint8_t> payload1, std::span<const uint8_t> payload2) {
  std::size_t iph = IpHeaderSize(src);
  uint8_t* t = out + iph;
  Store16(t, h.src_port);
  Store16(t + 2, h.dst_port);
  Store32(t + 4, h.seq);
  Store32(t + 8, h.ack);
  t[13] = h.flags;
  Store16(t + 14, h.window);
  // Zeroes the checksum and the urgent pointer; out may hold old bytes, and both fields enter the
  // sum.
  t[16] = t[17] = t[18] = t[19] = 0;
  uint8_t* end = WriteOptions(t + 20, h);
  std::size_t thl = static_cast<std::size_t>(end - t);
  // The header length in words goes into the high nibble: 44 bytes give 11, stored as 0xb0.
  t[12] = static_cast<uint8_t>((thl / 4) << 4);
  if (!payload1.empty()) std::memcpy(end, payload1.data(), payload1.size());
  if (!payload2.empty()) std::memcpy(end + payload1.size(), payload2.data(), payload2.size());
  std::size_t tlen = thl + payload1.size() + payload2.size();
  WriteIpHeader(out, src, dst, kProtoTcp, tlen);
  uint64_t sum = PseudoHeaderSum(src, dst, kProtoTcp, static_cast<uint32_t>(tlen));
  uint16_t ck = ChecksumFinish(ChecksumAdd(sum, t, tlen));
  std::memcpy(t + 16, &ck, 2);
  return iph + tlen;
}

std::vector<uint8_t> BuildUdp(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload) {
  std::size_t iph = IpHeaderSize(src.addr);
  std::vector<uint8_t> p(iph + 8 + payload.size());
  uint8_t* u = p.data() + iph;
  Store16(u, src.port);
  Store16(u + 2, dst.port);
  Store16(u + 4, static_cast<uint16_t>(8 + payload.size()));
  u[6] = u[7] = 0;
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  WriteIpHeader(p.data(), src.addr, dst.addr, kProtoUdp, 8 + payload.size());
  uint64_t sum = PseudoHeaderSum(src.addr, dst.addr, kProtoUdp, static_cast<uint32_t>(8 + payload.size()));
  uint16_t ck = ChecksumFinish(ChecksumAdd(sum, u, 8 + payload.size()));
  // Both values are zero in ones' complement arithmetic, so a receiver's check still passes.
  if (ck == 0) ck = 0xffff;  // zero means "no checksum"
  std::memcpy(u + 6, &ck, 2);
  return p;
}

// The family of src selects the message type numbers, the protocol and whether the pseudo-header
// is summed.
std::vector<uint8_t> BuildIcmpEcho(const IpAddress& src, const IpAddress& dst, bool reply, uint16_t ident,
                                   uint16_t seq, std::span<const uint8_t> data) {
  std::size_t iph = IpHeaderSize(src);
  std::vector<uint8_t> p(iph + 8 + data.size());
  uint8_t* m = p.data() + iph;
  bool v6 = src.Is6();
  uint8_t proto = v6 ? kProtoIcmpV6 : kProtoIcmp;
  m[0] = v6 ? (reply ? kIcmp6EchoReply : kIcmp6EchoRequest) : (reply ? kIcmpEchoReply : kIcmpEchoRequest);
  m[1] = 0;
  m[2] = m[3] = 0;
  Store16(m + 4, ident);
  Store16(m + 6, seq);
  if (!data.empty()) std::memcpy(m + 8, data.data(), data.size());
  WriteIpHeader(p.data(), src, dst, proto, 8 + data.size());
  uint64_t sum = v6 ? PseudoHeaderSum(src, dst, proto, static_cast<uint32_t>(8 + data.size())) : 0;
  uint16_t ck = ChecksumFinish(ChecksumAdd(sum, m, 8 + data.size()));
  std::memcpy(m + 2, &ck, 2);
  return p;
}

// Each fragment copies the IP header and carries a payload piece that is a multiple of 8 bytes,
// except the last. For a 5028-byte IPv4 packet and MTU 1280 the piece is 1260 rounded down to
// 1256, giving three full fragments and one of 1240.
std::vector<std::vector<uint8_t>> Fragment(std::vector<uint8_t> packet, std::size_t mtu, uint32_t ident) {
  std::vector<std::vector<uint8_t>> out;
  if (packet.size() <= mtu) {
    out.push_back(std::move(packet));
    return out;
  }
  bool v4 = (packet[0] >> 4) == 4;
  if (v4) {
    // 28 is the 20-byte header plus the smallest piece of 8; below that chunk would be 0 and the
    // loop would not advance.
    if (mtu < 28) return out;
    std::size_t ihl = (packet[0] & 0x0f) * 4u;
    std::size_t chunk = (mtu - ihl) & ~std::size_t(7);
    for (std::size_t off = ihl; off < packet.size(); off += chunk) {
      std::size_t n = std::min(chunk, packet.size() - off);
      std::vector<uint8_t> f(ihl + n);
      std::memcpy(f.data(), packet.data(), ihl);
      std::memcpy(f.data() + ihl, packet.data() + off, n);
      Store16(&f[2], static_cast<uint16_t>(ihl + n));
      // IPv4 has room for the low 16 bits of ident only; IPv6 stores all 32.
      Store16(&f[4], static_cast<uint16_t>(ident));
      bool more = off + n < packet.size();
      // Replaces the whole field, which also clears the Don't Fragment bit set by WriteIpHeader.
      Store16(&f[6], static_cast<uint16_t>(((off - ihl) / 8) | (more ? 0x2000 : 0)));
      f[10] = f[11] = 0;
      uint16_t ck = Checksum(f.data(), ihl);
      std::memcpy(&f[10], &ck, 2);
      out.push_back(std::move(f));
    }
    return out;
  }
  // IPv6: only packets we built ourselves come here, so the fixed header
  // is followed directly by the upper-layer header.
  if (mtu < 48 + 8) return out;
  uint8_t next = packet[6];
  // 48 is the 40-byte IPv6 header plus the 8-byte fragment header inserted into each piece.
  std::size_t chunk = (mtu - 48) & ~std::size_t(7);
  for (std::size_t off = 40; off < packet.size(); off += chunk) {
    std::size_t n = std::min(chunk, packet.size() - off);
    std::vector<uint8_t> f(48 + n);
    std::memcpy(f.data(), packet.data(), 40);
    f[6] = 44;
    // The IPv6 payload length counts the fragment header but not the fixed header.
    Store16(&f[4], static_cast<uint16_t>(8 + n));
    uint8_t* fh = &f[40];
    fh[0] = next;
    fh[1] = 0;
    bool more = off + n < packet.size();
    // The byte offset is a multiple of 8, so its low bits are free for the more-fragments flag:
    // 1232 with more to come is stored as 1233.
    Store16(fh + 2, static_cast<uint16_t>((off - 40) | (more ? 1 : 0)));
    Store32(fh + 4, ident);
    std::memcpy(f.data() + 48, packet.data() + off, n);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace bk::tun::stack
