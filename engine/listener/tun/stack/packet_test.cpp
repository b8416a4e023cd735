/*
 * Tests the checksum, the packet parsers and builders, and the reassembler against each other.
 * Builders supply valid packets, which are parsed back, damaged in one place, or split by Fragment
 * and fed to a Reassembler. Tests that alter an IPv4 header but still need ParseIp to accept it
 * recompute the header checksum.
 */
#include "engine/listener/tun/stack/packet.h"

#include "engine/listener/tun/stack/checksum.h"
#include "engine/listener/tun/stack/reassembler.h"

#include <gtest/gtest.h>

#include <cstring>

namespace bk::tun::stack {
namespace {

IpAddress A(const char* s) { return IpAddress::Parse(s); }

TEST(Checksum, MatchesRfc1071Example) {
  // The worked example of RFC 1071: sum 0xddf2, checksum 0x220d.
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  uint16_t ck = Checksum(data, sizeof data);
  uint8_t be[2];
  // Copying the value out byte by byte order in memory shows what would go on the wire, whatever
  // the host's endianness.
  std::memcpy(be, &ck, 2);
  EXPECT_EQ(Load16(be), 0x220d);
  // Any length and alignment: the checksum over data plus its checksum is 0.
  std::vector<uint8_t> big(1001);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
  // Covers empty input, odd lengths and both sides of 32 bytes.
  for (std::size_t len : {0u, 1u, 2u, 3u, 31u, 32u, 33u, 999u}) {
    std::vector<uint8_t> v(big.begin(), big.begin() + len);
    // The appended checksum must start on a 16-bit boundary, or its bytes would land in the wrong
    // halves of the summed words.
    if (v.size() % 2) v.push_back(0);
    uint16_t c = Checksum(v.data(), v.size());
    v.resize(v.size() + 2);
    std::memcpy(&v[v.size() - 2], &c, 2);
    EXPECT_EQ(Checksum(v.data(), v.size()), 0) << len;
  }
}

// Sends a SYN-ACK through BuildTcp and back. MSS, SACK-permitted, window scale and timestamp take
// 4 + 4 + 4 + 12 = 24 option bytes, so the TCP header is 44 bytes long.
TEST(Packet, TcpRoundTripWithOptionsV4AndV6) {
  for (const char* pair : {"10.0.0.1 10.0.0.2", "fd00::1 fd00::2"}) {
    std::string s(pair);
    auto sp = s.find(' ');
    IpAddress src = A(s.substr(0, sp).c_str()), dst = A(s.substr(sp + 1).c_str());
    TcpHeaderFields h;
    h.src_port = 1234;
    h.dst_port = 80;
    h.seq = 0xfffffff0;
    h.ack = 7;
    h.flags = kTcpSyn | kTcpAck;
    h.window = 512;
    h.mss = 1400;
    h.wscale = 7;
    h.sack_permitted = true;
    h.timestamp = true;
    h.ts_val = 11;
    h.ts_ecr = 22;
    std::string body = "hello, world";
    std::vector<uint8_t> out(kMaxTcpHeaders + body.size());
    // Splitting the body after 5 bytes exercises the two-piece payload with an odd-length first
    // part.
    std::size_t n = BuildTcp(out.data(), src, dst, h, {reinterpret_cast<const uint8_t*>(body.data()), 5},
                             {reinterpret_cast<const uint8_t*>(body.data()) + 5, body.size() - 5});
    out.resize(n);
    IpPacket ip;
    ASSERT_TRUE(ParseIp(out, ip));
    EXPECT_EQ(ip.src, src);
    EXPECT_EQ(ip.dst, dst);
    EXPECT_EQ(ip.protocol, kProtoTcp);
    TcpSegment seg;
    ASSERT_TRUE(ParseTcp(ip, seg));
    EXPECT_EQ(seg.seq, 0xfffffff0u);
    EXPECT_EQ(seg.ack, 7u);
    EXPECT_EQ(seg.flags, kTcpSyn | kTcpAck);
    EXPECT_EQ(seg.options.mss, 1400);
    EXPECT_EQ(seg.options.wscale, 7);
    EXPECT_TRUE(seg.options.sack_permitted);
    EXPECT_TRUE(seg.options.has_timestamp);
    EXPECT_EQ(seg.options.ts_val, 11u);
    EXPECT_EQ(seg.options.ts_ecr, 22u);
    EXPECT_EQ(std::string(seg.payload.begin(), seg.payload.end()), body);
    // One flipped bit anywhere in the segment fails the checksum.
    out[out.size() - 1] ^= 1;
    ASSERT_TRUE(ParseIp(out, ip));
    // ParseIp still succeeds on the damaged packet because the IP layer does not cover the
    // payload; the TCP checksum has to catch it.
    EXPECT_FALSE(ParseTcp(ip, seg));
  }
}

// Each case damages a fresh copy of one valid datagram. ip_ok tells which layer must refuse it:
// false for ParseIp, true when the IP header is still valid and ParseUdp has to fail.
TEST(Packet, RejectsMalformedInput) {
  // The packet is 58 bytes: IP header at 0, UDP header at 20, data at 28. Byte 24 is therefore the
  // UDP length and byte 30 lies in the data.
  auto good = BuildUdp({A("10.0.0.2"), 5000}, {A("1.2.3.4"), 53}, std::vector<uint8_t>(30, 'x'));
  IpPacket ip;
  ASSERT_TRUE(ParseIp(good, ip));
  UdpDatagram d;
  ASSERT_TRUE(ParseUdp(ip, d));
  EXPECT_EQ(d.payload.size(), 30u);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool ip_ok;
  };
  std::vector<Case> cases = {
      {"empty", [](auto& p) { p.clear(); }, false},
      {"version 5", [](auto& p) { p[0] = 0x55; }, false},
      {"header length below 20", [](auto& p) { p[0] = 0x44; }, false},
      {"total length beyond data", [](auto& p) { Store16(&p[2], 2000); }, false},
      {"bad header checksum", [](auto& p) { p[8] ^= 1; }, false},
      {"truncated to 19 bytes", [](auto& p) { p.resize(19); }, false},
      {"udp length beyond packet", [](auto& p) { Store16(&p[24], 200); }, true},
      {"udp checksum wrong", [](auto& p) { p[30] ^= 0xff; }, true},
  };
  for (auto& c : cases) {
    auto p = good;
    c.mutate(p);
    IpPacket q;
    bool ok = ParseIp(p, q);
    EXPECT_EQ(ok, c.ip_ok) << c.name;
    if (ok) {
      EXPECT_FALSE(ParseUdp(q, d)) << c.name;
    }
  }

  // IPv6 UDP without a checksum is invalid.
  auto v6 = BuildUdp({A("fd00::2"), 5000}, {A("fd00::1"), 53}, std::vector<uint8_t>(4, 'y'));
  // The UDP checksum is at 40 + 6. IPv6 has no header checksum, so ParseIp accepts the change.
  v6[46] = v6[47] = 0;
  ASSERT_TRUE(ParseIp(v6, ip));
  EXPECT_FALSE(ParseUdp(ip, d));
  // An extension-header chain that runs past the payload.
  auto ext = v6;
  ext[6] = 0;  // hop-by-hop
  // Byte 41 is now read as the extension length: (200 + 1) * 8 = 1608 bytes, far beyond the
  // 12-byte payload.
  ext[41] = 200;
  EXPECT_FALSE(ParseIp(ext, ip));
}

// Builds a UDP datagram with a counting byte pattern, so misplaced pieces would show, and splits
// it with the fixed ident 77.
std::vector<std::vector<uint8_t>> Fragments(std::size_t payload, std::size_t mtu, bool v6) {
  std::vector<uint8_t> data(payload);
  for (std::size_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i);
  auto p = v6 ? BuildUdp({A("fd00::2"), 1}, {A("fd00::1"), 2}, data)
              : BuildUdp({A("10.0.0.2"), 1}, {A("10.0.0.1"), 2}, data);
  return Fragment(std::move(p), mtu, 77);
}

// The 5008 bytes of UDP header and data give four IPv4 fragments of up to 1256 bytes, or five IPv6
// fragments of up to 1232. Reversed order means the total size is known first and the UDP header
// arrives last.
TEST(Reassembler, RebuildsInAnyOrderForBothFamilies) {
  for (bool v6 : {false, true}) {
    auto frags = Fragments(5000, 1280, v6);
    ASSERT_GT(frags.size(), 3u);
    std::reverse(frags.begin(), frags.end());
    Reassembler r;
    std::optional<std::vector<uint8_t>> whole;
    for (auto& f : frags) {
      IpPacket ip;
      ASSERT_TRUE(ParseIp(f, ip));
      ASSERT_TRUE(ip.fragment);
      // No earlier fragment may have completed the datagram; only the final Add may return it.
      ASSERT_FALSE(whole);
      whole = r.Add(ip, {});
    }
    ASSERT_TRUE(whole);
    IpPacket ip;
    ASSERT_TRUE(ParseIp(*whole, ip));
    UdpDatagram d;
    // Also verifies the UDP checksum over the rebuilt bytes, so a piece in the wrong place would
    // be noticed.
    ASSERT_TRUE(ParseUdp(ip, d));
    ASSERT_EQ(d.payload.size(), 5000u);
    EXPECT_EQ(d.payload[4999], static_cast<uint8_t>(4999));
    // Handing out the finished datagram must release its fragments from the byte count.
    EXPECT_EQ(r.BytesHeld(), 0u);
  }
}

TEST(Reassembler, EnforcesLimits) {
  auto frags = Fragments(5000, 1280, false);
  // The returned packet holds spans into f, so the vector passed in must stay alive until Add
  // returns.
  auto parse = [](const std::vector<uint8_t>& f) {
    IpPacket ip;
    EXPECT_TRUE(ParseIp(f, ip));
    return ip;
  };
  {
    // Overlap drops the whole datagram.
    Reassembler r;
    EXPECT_FALSE(r.Add(parse(frags[0]), {}));
    auto overlap = frags[1];
    // Offset 1 means byte 8, while fragment 0 covers bytes 0 to 1255.
    Store16(&overlap[6], static_cast<uint16_t>(0x2000 | 1));  // offset 8: inside fragment 0
    // The changed offset invalidates the header checksum; without a new one ParseIp would refuse
    // the packet before it reached the reassembler.
    overlap[10] = overlap[11] = 0;
    uint16_t ck = Checksum(overlap.data(), 20);
    std::memcpy(&overlap[10], &ck, 2);
    EXPECT_FALSE(r.Add(parse(overlap), {}));
    // The fragment stored earlier has to go too, not just the overlapping one.
    EXPECT_EQ(r.Pending(), 0u);
  }
  {
    // Bytes held never exceed the budget; older datagrams make room.
    ReassemblyLimits lim;
    // Each first fragment carries 1256 payload bytes: two fit with 2512, a third would make 3768.
    lim.max_bytes = 3000;
    Reassembler r(lim);
    for (int id = 0; id < 50; ++id) {
      auto f = Fragments(5000, 1280, false)[0];
      // A different id makes each fragment the start of a new datagram that never completes.
      Store16(&f[4], static_cast<uint16_t>(id));
      f[10] = f[11] = 0;
      uint16_t ck = Checksum(f.data(), 20);
      std::memcpy(&f[10], &ck, 2);
      r.Add(parse(f), {});
      EXPECT_LE(r.BytesHeld(), 3000u);
    }
  }
  {
    // Partial datagrams expire.
    Reassembler r;
    std::chrono::steady_clock::time_point t0{};
    r.Add(parse(frags[0]), t0);
    EXPECT_EQ(r.Pending(), 1u);
    // Time is passed in by the caller, so expiry can be tested without sleeping.
    r.Expire(t0 + std::chrono::seconds(31));
    EXPECT_EQ(r.Pending(), 0u);
  }
}

}  // namespace
}  // namespace bk::tun::stack
