/*
 * Checks the virtio-header path of FdPacketDevice over a socket pair, with the test playing the
 * kernel at the other end. One TCP packet is sent with its checksum unfinished, already vouched
 * for, or complete but unmarked; each read must return the same finished bytes and the right
 * verdict. A final write checks the header in the outgoing direction.
 */
#include "engine/listener/tun/stack/packet_device.h"

#include "engine/listener/tun/stack/checksum.h"
#include "engine/listener/tun/stack/packet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bk::tun::stack {
namespace {

TEST(FdPacketDevice, VirtioHeaderCompletesOffloadedChecksums) {
  boost::asio::io_context ioc;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  // The device owns sv[0] from here on; the test closes only sv[1].
  FdPacketDevice dev(ioc.get_executor(), sv[0], /*vnet_hdr=*/true);

  IpAddress src = IpAddress::Parse("10.0.0.2"), dst = IpAddress::Parse("10.0.0.1");
  TcpHeaderFields h;
  h.src_port = 1;
  h.dst_port = 2;
  h.flags = kTcpAck;
  std::string body = "offloaded";
  std::vector<uint8_t> pkt(kMaxTcpHeaders + body.size());
  pkt.resize(BuildTcp(pkt.data(), src, dst, h,
                      {reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
  // What the kernel hands over: only the pseudo-header sum in the field.
  auto partial = pkt;
  // ChecksumFinish returns the complement, so inverting it restores the plain folded sum that an
  // offloading sender leaves in the field. The length is the TCP part, without the 20-byte IP
  // header.
  uint16_t pseudo = static_cast<uint16_t>(
      ~ChecksumFinish(PseudoHeaderSum(src, dst, kProtoTcp, static_cast<uint32_t>(pkt.size() - 20))));
  // Byte 36 is the TCP checksum: 20 bytes of IP header plus offset 16.
  std::memcpy(&partial[36], &pseudo, 2);

  struct Case {
    uint8_t flags;
    std::vector<uint8_t> packet;
    bool verified;
  };
  // Flag 1 asks for the checksum to be completed, 2 says it was already checked, and 0 promises
  // nothing, so the packet arrives intact but unverified.
  for (const Case& c : {Case{1, partial, true}, Case{2, pkt, true}, Case{0, pkt, false}}) {
    uint8_t hdr[10] = {c.flags, 0, 0, 0, 0, 0, 20, 0, 16, 0};  // start 20, offset 16 (little-endian)
    std::vector<uint8_t> wire(hdr, hdr + 10);
    wire.insert(wire.end(), c.packet.begin(), c.packet.end());
    ASSERT_EQ(::send(sv[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    std::vector<uint8_t> buf(2048);
    auto n = dev.TryRead(buf);
    ASSERT_TRUE(n);
    // The length excludes the 10 header bytes that were on the wire.
    ASSERT_EQ(*n, pkt.size());
    buf.resize(*n);
    EXPECT_EQ(dev.LastChecksumVerified(), c.verified);
    EXPECT_EQ(buf, pkt);  // the completed checksum equals the real one
  }

  // Writes carry an all-zero header.
  ASSERT_TRUE(dev.TryWrite(pkt));
  std::vector<uint8_t> out(2048);
  ssize_t n = ::recv(sv[1], out.data(), out.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(pkt.size() + 10));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10), std::vector<uint8_t>(10, 0));
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), out.begin() + 10));
  ::close(sv[1]);
}

}  // namespace
}  // namespace bk::tun::stack
