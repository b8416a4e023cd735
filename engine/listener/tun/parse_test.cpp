/*
 * Tests the path from settings text to a running handler, without creating a device. The first
 * group covers the parsers, the next checks the ICMP unreachable packets byte by byte, and the
 * last two cover DNS hijack matching and the listener's early errors. The packet tests reuse the
 * stack's own parser and checksum code to verify what the builders wrote.
 */
#include "engine/listener/tun/icmp.h"
#include "engine/listener/tun/listener.h"
#include "engine/listener/tun/parse.h"
#include "engine/listener/tun/stack/checksum.h"
#include "engine/listener/tun/stack/packet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace bk::listener::tun {
namespace {

namespace st = ::bk::tun::stack;

TEST(TunParse, Ranges) {
  std::vector<Range> r;
  ASSERT_TRUE(ParseRange(r, {"1000:2000", "0x10:0b11", "70000:5"}, 16));
  // 0x10 is 16, 0b11 is 3, and 70000 loses its high bits to become 4464. A start above its end is
  // kept as given.
  EXPECT_EQ(r, (std::vector<Range>{{1000, 2000}, {16, 3}, {70000 & 0xffff, 5}}));
  struct Bad {
    const char* text;
    const char* message;
  };
  for (auto [text, message] : {Bad{"1000", "missing ':' in range: 1000"}, Bad{":5", "missing range start: :5"},
                               Bad{"5:", "missing range end: 5:"}}) {
    auto st = ParseRange(r, {text}, 16);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), message);
  }
  // Only the start of the message is compared, since the wrapped cause from the number reader
  // follows it.
  auto st = ParseRange(r, {"x:5"}, 32);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("parse range start: ", 0), 0u) << st.error().Message();
  // 99999999999 is all digits but does not fit 32 bits, so it fails on range, not on syntax.
  st = ParseRange(r, {"5:99999999999"}, 32);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("parse range end: ", 0), 0u) << st.error().Message();
}

TEST(TunParse, MacAddresses) {
  for (const char* ok : {"00:11:22:aa:bb:cc", "00-11-22-AA-BB-CC", "0011.22aa.bbcc"}) {
    auto m = ParseMac(ok);
    ASSERT_TRUE(m) << ok;
    EXPECT_EQ(*m, (std::vector<uint8_t>{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc})) << ok;
  }
  // In order: empty, five bytes only, a digit that is not hex, mixed separators, and a dotted form
  // one character short.
  for (const char* bad : {"", "00:11:22:aa:bb", "00:11:22:aa:bb:cg", "00:11-22:aa:bb:cc", "0011.22aa.bbc"}) {
    EXPECT_FALSE(ParseMac(bad)) << bad;
  }
}

TEST(TunParse, DnsHijackEntries) {
  struct Case {
    const char* entry;
    const char* want;  // nullptr: an error
  };
  for (auto [entry, want] : {Case{"any:53", "0.0.0.0:53"}, Case{"udp://8.8.8.8:53", "8.8.8.8:53"},
                             Case{"tcp://[2001:db8::1]:5353", "[2001:db8::1]:5353"}, Case{"[::]:53", "[::]:53"},
                             Case{"8.8.8.8", nullptr}, Case{"dns.example:53", nullptr}}) {
    auto r = ParseDnsHijack(entry);
    if (!want) {
      ASSERT_FALSE(r) << entry;
      EXPECT_EQ(r.error().Message().rfind("parse dns-hijack url error: ", 0), 0u) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << entry << ": " << r.error().Message();
    EXPECT_EQ(r->String(), want);
  }
}

TEST(TunIcmp, PortUnreachableIPv4) {
  net::AddrPort src(*net::IpAddr::Parse("10.0.0.2"), 5000);
  net::AddrPort dst(*net::IpAddr::Parse("1.2.3.4"), 53);
  auto p = BuildICMPUnreachableIPv4(src, dst, 30);
  // 20 bytes of IPv4 header, 8 of ICMP, then the quoted 20-byte IPv4 and 8-byte UDP headers. The
  // 30 payload bytes are not quoted.
  ASSERT_EQ(p.size(), 56u);
  st::IpPacket ip;
  ASSERT_TRUE(st::ParseIp(p, ip));  // checks the header checksum
  // The error appears to come from the address the client tried to reach, so the endpoints are
  // swapped.
  EXPECT_EQ(ip.src.ToString(), "1.2.3.4");
  EXPECT_EQ(ip.dst.ToString(), "10.0.0.2");
  EXPECT_EQ(ip.protocol, 1);
  // Type 3 with code 3 is "port unreachable" in ICMP for IPv4.
  EXPECT_EQ(p[20], 3);
  EXPECT_EQ(p[21], 3);
  // Summing a block together with its own stored checksum folds to zero when the checksum is
  // right. The 36 bytes are everything after the outer header.
  EXPECT_EQ(st::Checksum(p.data() + 20, 36), 0);
  // The quoted lengths describe the original datagram, not the quoted part: 20 + 8 + 30 = 58 here,
  // and 8 + 30 = 38 for UDP below.
  EXPECT_EQ(st::Load16(&p[30]), 58);  // inner total length
  EXPECT_EQ(st::Checksum(p.data() + 28, 20), 0);
  EXPECT_EQ(st::Load16(&p[48]), 5000);
  EXPECT_EQ(st::Load16(&p[50]), 53);
  EXPECT_EQ(st::Load16(&p[52]), 38);  // inner UDP length
  // Endpoints of different families cannot share a packet, so the builder returns an empty one.
  EXPECT_TRUE(BuildICMPUnreachable(src, net::AddrPort(*net::IpAddr::Parse("2001:db8::1"), 53), 30).empty());
}

TEST(TunIcmp, PortUnreachableIPv6) {
  net::AddrPort src(*net::IpAddr::Parse("fd00::2"), 5000);
  net::AddrPort dst(*net::IpAddr::Parse("2001:db8::4"), 53);
  auto p = BuildICMPUnreachable(src, dst, 30);
  // 40 bytes of IPv6 header, 8 of ICMPv6, then the quoted 40-byte IPv6 and 8-byte UDP headers.
  ASSERT_EQ(p.size(), 96u);
  st::IpPacket ip;
  ASSERT_TRUE(st::ParseIp(p, ip));
  EXPECT_EQ(ip.protocol, 58);
  EXPECT_EQ(ip.src.ToString(), "2001:db8::4");
  // Type 1 with code 4 is "port unreachable" in ICMPv6, whose numbers differ from IPv4's.
  EXPECT_EQ(p[40], 1);
  EXPECT_EQ(p[41], 4);
  // Unlike ICMP for IPv4, ICMPv6 includes a pseudo-header in its checksum: protocol 58 and the 56
  // bytes after the outer header.
  uint64_t sum = st::PseudoHeaderSum(ip.src, ip.dst, 58, 56);
  EXPECT_EQ(st::ChecksumFinish(st::ChecksumAdd(sum, p.data() + 40, 56)), 0);
  // The quoted header starts at 48 with its payload length at 52. IPv6 leaves its own header out
  // of that length, so it is 8 + 30.
  EXPECT_EQ(st::Load16(&p[52]), 38);
  EXPECT_EQ(p[54], 17);
}

TEST(TunHandler, HijackMatching) {
  handler::ListenerConfig cfg;
  std::vector<net::AddrPort> dns = {*ParseDnsHijack("udp://9.9.9.9:53"), *ParseDnsHijack("0.0.0.0:5353"),
                                    net::AddrPort(*net::IpAddr::Parse("198.18.0.2"), 53)};
  TunHandler h(handler::ListenerHandler(cfg), dns, {*component::cidr::Prefix::Parse("198.18.0.1/30")}, {}, false);
  auto ap = [](const char* ip, uint16_t port) { return net::AddrPort(*net::IpAddr::Parse(ip), port); };
  EXPECT_TRUE(h.ShouldHijackDns(ap("9.9.9.9", 53)));
  EXPECT_TRUE(h.ShouldHijackDns(ap("198.18.0.2", 53)));
  // An unspecified entry hijacks port 53 of every address and family.
  EXPECT_TRUE(h.ShouldHijackDns(ap("1.1.1.1", 53)));
  EXPECT_TRUE(h.ShouldHijackDns(ap("2606:4700::1111", 53)));
  EXPECT_FALSE(h.ShouldHijackDns(ap("9.9.9.9", 5353)));
  EXPECT_FALSE(h.ShouldHijackDns(ap("1.1.1.1", 443)));
  EXPECT_TRUE(h.SkipPingForwardingByAddr(*net::IpAddr::Parse("198.18.0.3")));
  EXPECT_FALSE(h.SkipPingForwardingByAddr(*net::IpAddr::Parse("198.18.0.5")));
}

// Failures before the device exists create nothing and close an adopted
// descriptor.
TEST(TunListener, EarlyFailures) {
  struct Case {
    std::function<void(Options&)> edit;
    const char* message;
  };
  std::vector<Case> cases = {
      {[](Options& o) { o.dns_mode = "Hijack"; }, "invalid dns-mode: Hijack"},
      {[](Options& o) { o.dns_hijack = {"8.8.8.8"}; }, "parse dns-hijack url error"},
      {[](Options& o) { o.exclude_src_port_range = {"100"}; }, "parse exclude_src_port_range: missing ':' in range: 100"},
      {[](Options& o) { o.include_uid_range = {":1"}; }, "parse include_uid_range: missing range start: :1"},
      {[](Options& o) { o.include_mac_address = {"zz"}; }, "parse include_mac_address"},
      {[](Options& o) { o.stack = StackKind::kGvisor; }, "tun stack gvisor is not supported in this build"},
      {[](Options& o) { o.stack = StackKind::kMixed; }, "tun stack mixed is not supported"},
      {[](Options& o) { o.device = "bad/name"; }, "invalid interface name"},
  };
  for (auto& c : cases) {
    // The read end of a pipe stands in for a TUN descriptor, so no privileges or real device are
    // needed.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    Options o;
    // The default stack, kGvisor, is itself refused and would hide the other errors. The edit runs
    // afterwards so that the stack cases can override this.
    o.stack = StackKind::kSystem;
    c.edit(o);
    // The case with a device name passes no descriptor, so the test closes the pipe end itself
    // below.
    if (o.device.empty()) o.file_descriptor = fds[0];
    auto l = Listener::New(o, nullptr, {});
    ASSERT_FALSE(l) << c.message;
    EXPECT_NE(l.error().Message().find(c.message), std::string::npos) << l.error().Message();
    if (o.file_descriptor) {
      // F_GETFD fails on a closed descriptor, which shows that the failed New released the one it
      // was given.
      EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "descriptor left open: " << c.message;
    } else {
      ::close(fds[0]);
    }
  }
}

}  // namespace
}  // namespace bk::listener::tun
