/*
 * Checks the address translation by building real TCP packets, passing them through Rewrite and
 * parsing the result with checksum verification on. Segment makes the input and Parsed reads back
 * the endpoints, so a wrong address, port or checksum shows up in the same step. Most cases use a
 * fake clock that moves only when told to, which makes the linger time exact. The last test calls
 * ChecksumReplace directly and compares it with a fresh sum.
 */
#include "engine/listener/tun/tcp_nat.h"

#include "engine/listener/tun/stack/checksum.h"
#include "engine/listener/tun/stack/packet.h"

#include <gtest/gtest.h>

namespace bk::listener::tun {
namespace {

namespace st = ::bk::tun::stack;

// Builds a whole IP packet in a buffer of the largest header size plus the body, then trims it to
// the length BuildTcp returns.
std::vector<uint8_t> Segment(const Endpoint& from, const Endpoint& to, uint8_t flags, std::string_view body = "") {
  st::TcpHeaderFields h;
  h.src_port = from.port;
  h.dst_port = to.port;
  h.seq = 1000;
  // The acknowledgement number is set only together with the ACK flag, so a bare SYN carries 0.
  h.ack = flags & st::kTcpAck ? 5000 : 0;
  h.flags = flags;
  h.window = 65535;
  if (flags & st::kTcpSyn) h.mss = 1400;
  std::vector<uint8_t> out(st::kMaxTcpHeaders + body.size());
  auto n = st::BuildTcp(out.data(), from.addr, to.addr, h,
                        std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  out.resize(n);
  return out;
}

// Parses with checksum verification and returns the endpoints.
std::pair<Endpoint, Endpoint> Parsed(const std::vector<uint8_t>& p) {
  st::IpPacket ip;
  EXPECT_TRUE(st::ParseIp(p, ip));
  st::TcpSegment seg;
  EXPECT_TRUE(st::ParseTcp(ip, seg, true)) << "bad TCP checksum";
  return {{ip.src, seg.src_port}, {ip.dst, seg.dst_port}};
}

// Client and server share one address in both families, as when a program on the device itself
// connects. The address alone therefore cannot tell a client's packet from a listener's answer;
// the source port, 40000 against 7777, does.
struct Family {
  const char* server;
  const char* nat;
  const char* client;
  const char* remote;
};

class TcpNatTest : public ::testing::TestWithParam<Family> {};

TEST_P(TcpNatTest, TranslatesBothWaysWithValidChecksums) {
  auto f = GetParam();
  FakeClock clock;
  auto server = st::IpAddress::Parse(f.server);
  auto nat_ip = st::IpAddress::Parse(f.nat);
  TcpNat nat(server, nat_ip, 7777, &clock);
  Endpoint client{st::IpAddress::Parse(f.client), 40000};
  Endpoint remote{st::IpAddress::Parse(f.remote), 80};

  auto syn = Segment(client, remote, st::kTcpSyn);
  ASSERT_EQ(nat.Rewrite(syn), TcpNat::Verdict::kForward);
  auto [s, d] = Parsed(syn);
  EXPECT_EQ(s.addr, nat_ip);
  EXPECT_EQ(d, (Endpoint{server, 7777}));
  auto flow = nat.Lookup(s.port);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->source, client);
  EXPECT_EQ(flow->destination, remote);

  // A retransmitted SYN keeps its port.
  auto syn2 = Segment(client, remote, st::kTcpSyn);
  ASSERT_EQ(nat.Rewrite(syn2), TcpNat::Verdict::kForward);
  EXPECT_EQ(Parsed(syn2).first.port, s.port);

  // The listener answers the NAT endpoint it saw as its peer. The rewrite must turn that back into
  // remote to client, the exact reverse of the SYN's original pair.
  auto synack = Segment({server, 7777}, s, st::kTcpSyn | st::kTcpAck);
  ASSERT_EQ(nat.Rewrite(synack), TcpNat::Verdict::kForward);
  EXPECT_EQ(Parsed(synack), std::make_pair(remote, client));

  // The body is 19 bytes long, so the checksum also has to come out right over an odd length.
  auto data = Segment(client, remote, st::kTcpAck | st::kTcpPsh, "GET / HTTP/1.1\r\n\r\n!");
  ASSERT_EQ(nat.Rewrite(data), TcpNat::Verdict::kForward);
  EXPECT_EQ(Parsed(data).second, (Endpoint{server, 7777}));

  // Neither a stray segment nor an answer to an unknown port passes.
  auto stray = Segment({client.addr, 40001}, remote, st::kTcpAck);
  EXPECT_EQ(nat.Rewrite(stray), TcpNat::Verdict::kDrop);
  // Port 9 lies below kFirstPort, so no mapping can stand behind it.
  auto unknown = Segment({server, 7777}, {nat_ip, 9}, st::kTcpAck);
  EXPECT_EQ(nat.Rewrite(unknown), TcpNat::Verdict::kDrop);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpNatTest,
                         ::testing::Values(Family{"198.18.0.1", "198.18.0.2", "198.18.0.1", "203.0.113.5"},
                                           Family{"fdfe::1", "fdfe::2", "fdfe::1", "2001:db8::5"}));

TEST(TcpNat, PortsLingerAndRunOutSafely) {
  FakeClock clock;
  auto server = st::IpAddress::Parse("198.18.0.1");
  auto nat_ip = st::IpAddress::Parse("198.18.0.2");
  TcpNat nat(server, nat_ip, 7777, &clock);
  Endpoint remote{st::IpAddress::Parse("203.0.113.5"), 443};
  // Sends one segment from the given client port and returns the NAT port it left with, or nothing
  // when it was dropped.
  auto port_of = [&](uint16_t sport, uint8_t flags) -> std::optional<uint16_t> {
    auto p = Segment({server, sport}, remote, flags);
    if (nat.Rewrite(p) != TcpNat::Verdict::kForward) return std::nullopt;
    return Parsed(p).first.port;
  };
  auto first = port_of(50000, st::kTcpSyn);
  ASSERT_TRUE(first);
  ASSERT_TRUE(port_of(50000, st::kTcpAck));
  // The RST closes the mapping, but its port stays taken for kLinger.
  ASSERT_TRUE(port_of(50000, st::kTcpRst | st::kTcpAck));
  // A new connection from the same client port gets a new NAT port: the
  // old one may still be in TIME_WAIT at the listener.
  auto again = port_of(50000, st::kTcpSyn);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  ASSERT_EQ(port_of(50000, st::kTcpAck), again);

  // Fill every other port; none is free before the linger time.
  std::size_t used = nat.Size();
  // The usable ports run from 10000 to 65535, which makes 55536. Size already counts the lingering
  // mapping and its successor, so the loop fills what remains.
  const std::size_t all = 65536 - TcpNat::kFirstPort;
  Endpoint client{st::IpAddress::Parse("198.18.0.1"), 0};
  for (uint32_t i = 0; used < all; ++i, ++used) {
    // Each i yields a different client endpoint: the port runs from 1 to 60000 and the last
    // address byte steps up after that, so no SYN counts as a retransmission of an earlier one.
    client.addr.bytes[3] = static_cast<uint8_t>(2 + i / 60000);
    auto p = Segment({client.addr, static_cast<uint16_t>(1 + i % 60000)}, remote, st::kTcpSyn);
    ASSERT_EQ(nat.Rewrite(p), TcpNat::Verdict::kForward) << i;
  }
  auto extra = Segment({st::IpAddress::Parse("198.18.0.9"), 1}, remote, st::kTcpSyn);
  EXPECT_EQ(nat.Rewrite(extra), TcpNat::Verdict::kDrop);
  // The fake clock has not moved until now, so each mapping is exactly kLinger old after this. The
  // next SYN passes only if a port is reusable at the limit itself, not just beyond it.
  clock.Advance(TcpNat::kLinger);
  auto late = Segment({st::IpAddress::Parse("198.18.0.9"), 1}, remote, st::kTcpSyn);
  ASSERT_EQ(nat.Rewrite(late), TcpNat::Verdict::kForward);
  // The established connection keeps its port through all of this.
  auto ack = Segment({server, 50000}, remote, st::kTcpAck);
  ASSERT_EQ(nat.Rewrite(ack), TcpNat::Verdict::kForward);
  EXPECT_EQ(Parsed(ack).first.port, *again);
}

// An offloaded segment carries only the pseudo-header sum in its checksum
// field; the kernel completes it after the rewrite.
TEST(TcpNat, PartialChecksumsStayCompletable) {
  for (auto [client, remote, server, nat_ip] :
       {std::tuple{"198.18.0.1", "203.0.113.5", "198.18.0.1", "198.18.0.2"},
        std::tuple{"fdfe::1", "2001:db8::5", "fdfe::1", "fdfe::2"}}) {
    SCOPED_TRACE(client);
    TcpNat nat(st::IpAddress::Parse(server), st::IpAddress::Parse(nat_ip), 7777);
    auto p = Segment({st::IpAddress::Parse(client), 40000}, {st::IpAddress::Parse(remote), 80}, st::kTcpSyn,
                     "payload that the kernel sums later");
    st::IpPacket ip;
    ASSERT_TRUE(st::ParseIp(p, ip));
    std::size_t off = ip.header.size();
    std::size_t tcp_len = p.size() - off;
    // ChecksumFinish returns the complemented sum; inverting it again leaves the plain
    // pseudo-header sum that an offloaded packet carries.
    uint16_t partial = static_cast<uint16_t>(~st::ChecksumFinish(st::PseudoHeaderSum(ip.src, ip.dst, 6, tcp_len)));
    // The checksum sits 16 bytes into the TCP header.
    std::memcpy(&p[off + 16], &partial, 2);
    ASSERT_EQ(nat.Rewrite(p, true), TcpNat::Verdict::kForward);
    // Does the kernel's part: it sums header and payload with the partial value still in the
    // field, which adds the pseudo-header. The ports are in the summed bytes, so Rewrite may
    // adjust the partial sum for the addresses only; counting the ports too would make them count
    // twice.
    uint16_t full = st::ChecksumFinish(st::ChecksumAdd(0, p.data() + off, tcp_len));
    std::memcpy(&p[off + 16], &full, 2);
    auto [s, d] = Parsed(p);  // verifies the completed checksum
    EXPECT_EQ(s.addr, st::IpAddress::Parse(nat_ip));
    EXPECT_EQ(d.port, 7777);
  }
}

TEST(TcpNat, ChecksumReplaceMatchesRecomputation) {
  // The IPv4 header checksum after an address change equals a fresh sum.
  auto a = Segment({st::IpAddress::Parse("10.0.0.1"), 1}, {st::IpAddress::Parse("10.0.0.2"), 2}, st::kTcpSyn);
  // In an IPv4 header the source address is at bytes 12 to 15 and the checksum at 10 and 11.
  std::vector<uint8_t> before(a.begin() + 12, a.begin() + 16);
  std::array<uint8_t, 4> after{192, 0, 2, 77};
  std::copy(after.begin(), after.end(), a.begin() + 12);
  ChecksumReplace(&a[10], before, after);
  uint8_t field[2] = {a[10], a[11]};
  // A fresh header sum is defined over a zeroed checksum field, so the updated value is saved
  // first.
  a[10] = a[11] = 0;
  uint16_t fresh = st::Checksum(a.data(), 20);
  uint8_t expect[2];
  std::memcpy(expect, &fresh, 2);
  EXPECT_EQ(field[0], expect[0]);
  EXPECT_EQ(field[1], expect[1]);
}

}  // namespace
}  // namespace bk::listener::tun
