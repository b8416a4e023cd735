/*
 * Tests what the handler passes on, using a tunnel that records its calls instead of dispatching
 * them. The first test follows a stream from context values to the finished record, the second
 * compares the sender addresses of datagrams, and the last covers the error filter and the
 * metadata conversion.
 */
#include "engine/listener/handler/handler.h"

#include "engine/common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include <mutex>

namespace bk::listener::handler {
namespace {

namespace inbound = adapter::inbound;

// Keeps connections, packets and records in call order, so entry i of packets belongs to entry i
// of udp. The mutex guards the recording; the tests read the lists directly after the calls
// return.
class RecordingTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    conns.push_back(conn);
    tcp.push_back(m);
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    packets.push_back(p);
    udp.push_back(m);
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::mutex mu;
  std::vector<net::ConnPtr> conns;
  std::vector<constant::MetadataPtr> tcp, udp;
  std::vector<constant::UDPPacketPtr> packets;
};

Metadata Addrs(std::string_view src, std::string_view dst) {
  // The parse results are dereferenced unchecked, so both texts must be valid "host:port" pairs.
  return Metadata{"test", *net::SocketAddr::Parse(src), *net::SocketAddr::Parse(dst)};
}

TEST(ListenerHandler, StreamRecordTakesContextAdditionsAndUser) {
  auto t = std::make_shared<RecordingTunnel>();
  // The braces follow the field order of ListenerConfig: tunnel, type, additions, UDP time-out,
  // multiplex options.
  ListenerHandler h(ListenerConfig{t, constant::Type::SHADOWSOCKS, {inbound::WithInName("ss-in")}, {}, {}});
  auto [a, b] = net::deadline::Pipe();
  // Three nested contexts: inbound address, then additions, then user. Record must find each value
  // through the outer layers.
  auto ctx = WithUser(WithAdditions(WithInAddr(Context::Background(), net::MakeTcpAddr(*net::AddrPort::Parse(
                                                                          "10.0.0.1:8388"))),
                                    {inbound::WithSpecialRules("sub")}),
                      "alice");
  ASSERT_TRUE(h.NewConnection(ctx, b, Addrs("192.0.2.5:4000", "example.com:443")));
  ASSERT_EQ(t->tcp.size(), 1u);
  auto m = t->tcp[0];
  EXPECT_EQ(m->Type, constant::Type::SHADOWSOCKS);
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->SrcIP.String(), "192.0.2.5");
  // Comes from the context, which overrides the local address of the pipe.
  EXPECT_EQ(m->InIP.String(), "10.0.0.1");
  EXPECT_EQ(m->InPort, 8388);
  // Set by the listener's additions, while SpecialRules below comes from the context: the two sets
  // are combined.
  EXPECT_EQ(m->InName, "ss-in");
  EXPECT_EQ(m->SpecialRules, "sub");
  EXPECT_EQ(m->InUser, "alice");
  ASSERT_NE(m->RawSrcAddr, nullptr);
  EXPECT_EQ(m->RawDstAddr, nullptr);  // a name has no endpoint form

  auto [c, d] = net::deadline::Pipe();
  auto special = h.NewConnection(Context::Background(), d, Addrs("192.0.2.5:1", "sp.v2.udp-over-tcp.arpa:0"));
  EXPECT_FALSE(special);
  // Still 1: the special name was refused before reaching the tunnel.
  EXPECT_EQ(t->tcp.size(), 1u);
}

class Writer final : public PacketWriter {
 public:
  // Reports the full length as written and sends nothing.
  awaitable<Result<std::size_t>> WritePacket(std::span<const std::byte> b, net::AddrPtr) override {
    co_return b.size();
  }
};

TEST(ListenerHandler, DatagramKeysPerListenerAndTunKeepsClient) {
  auto t = std::make_shared<RecordingTunnel>();
  ListenerHandler ss(ListenerConfig{t, constant::Type::SHADOWSOCKS, {}, {}, {}});
  // Configured exactly like ss, so only the handler id can make their keys differ.
  ListenerHandler other(ListenerConfig{t, constant::Type::SHADOWSOCKS, {}, {}, {}});
  auto w = std::make_shared<Writer>();
  auto m = Addrs("192.0.2.5:4000", "198.51.100.1:53");
  ss.NewPacket(Context::Background(), "192.0.2.5:4000", buf::NewSize(4), w, m);
  ss.NewPacket(Context::Background(), "192.0.2.5:4000", buf::NewSize(4), w, m);
  other.NewPacket(Context::Background(), "192.0.2.5:4000", buf::NewSize(4), w, m);
  // Has the same id as ss; the plain address expected at index 3 therefore comes from the TUN
  // type.
  auto tun = ss.TypeMutation(constant::Type::TUN);
  tun.NewPacket(Context::Background(), "192.0.2.5:4000", buf::NewSize(4), w, m);
  ASSERT_EQ(t->packets.size(), 4u);
  auto key = [&](std::size_t i) { return t->packets[i]->LocalAddr()->String(); };
  // Two datagrams of one sender on one listener must share a key, or their replies and state
  // couldn't be matched.
  EXPECT_EQ(key(0), key(1));
  EXPECT_EQ(key(0), ss.HandlerID().String() + ":192.0.2.5:4000");
  EXPECT_NE(key(0), key(2));
  EXPECT_EQ(key(3), "192.0.2.5:4000");
  EXPECT_EQ(t->udp[3]->Type, constant::Type::TUN);
  EXPECT_EQ(t->udp[0]->DstIP.String(), "198.51.100.1");
  EXPECT_EQ(t->udp[0]->NetWork, constant::NetWork::UDP);
}

TEST(ListenerHandler, IgnoredPacketErrors) {
  EXPECT_TRUE(ShouldIgnorePacketError(ErrEOF()));
  // The closed-connection error must be found through the wrapping, not just at the top level.
  EXPECT_TRUE(ShouldIgnorePacketError(Error::Wrap("read", ErrNetClosed())));
  EXPECT_TRUE(ShouldIgnorePacketError(ErrDeadlineExceeded()));
  EXPECT_FALSE(ShouldIgnorePacketError(Error("connection reset by peer")));
  constant::Metadata m;
  m.Type = constant::Type::VMESS;
  m.SrcIP = net::IpAddr::V4(10, 0, 0, 1);
  m.SrcPort = 5;
  // DstIP is left unset, so the expected destination can only come from the name.
  m.Host = "example.com";
  m.DstPort = 80;
  auto c = ConvertMetadata(m);
  EXPECT_EQ(c.Protocol, "Vmess");
  EXPECT_EQ(c.Destination.String(), "example.com:80");
  EXPECT_EQ(c.Source.String(), "10.0.0.1:5");
}

}  // namespace
}  // namespace bk::listener::handler
