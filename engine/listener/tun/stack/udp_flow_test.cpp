/*
 * Drives the user-space stack through a harness that injects client packets, collects what the
 * stack emits and moves the time forward. The UDP cases cover flow creation, replies, idle expiry,
 * endpoint-independent mapping and fragmentation. The others cover ICMP echo through a replaceable
 * route factory, the hook for unhandled packets, and what a pending TCP read sees when the stack
 * closes. Flows and streams are picked by index from the harness's lists, so the order of the
 * injected packets matters.
 */
#include "engine/listener/tun/stack/udp_flow.h"

#include "engine/listener/tun/stack/test_peer.h"

#include <gtest/gtest.h>

namespace bk::tun::stack::testing {
namespace {

using namespace std::chrono_literals;

Endpoint E(const char* ip, uint16_t port) { return {IpAddress::Parse(ip), port}; }

// Runs one Receive in the harness and unwraps it: a failure leaves the result empty and is copied
// to err only when the caller passed one.
std::optional<Datagram> ReceiveOne(StackHarness& h, UdpFlow& f, std::optional<Error>* err = nullptr) {
  std::optional<Datagram> out;
  h.Run([&]() -> async::awaitable<void> {
    auto r = co_await f.Receive();
    if (r) {
      out = std::move(*r);
    } else if (err) {
      *err = r.error();
    }
  });
  return out;
}

TEST(Udp, FlowsPerDestinationRepliesAndIdleExpiry) {
  StackOptions o;
  o.udp_timeout = 30s;
  StackHarness h(o);
  for (auto [client, server] : {std::pair{"10.0.0.2", "8.8.8.8"}, std::pair{"fd00::2", "2001:db8::53"}}) {
    SCOPED_TRACE(client);
    // Emptied for each address family, so that the size checks and index 0 below refer to this
    // pass alone.
    h.flows.clear();
    h.Send(BuildUdp(E(client, 5000), E(server, 53), Bytes("query")));
    h.Send(BuildUdp(E(client, 5000), E(server, 53), Bytes("again")));
    ASSERT_EQ(h.flows.size(), 1u);
    auto& f = *h.flows[0];
    EXPECT_EQ(f.Source(), E(client, 5000));
    EXPECT_EQ(f.Destination(), E(server, 53));
    auto d = ReceiveOne(h, f);
    ASSERT_TRUE(d);
    EXPECT_EQ(Text(d->payload), "query");
    EXPECT_EQ(Text(ReceiveOne(h, f)->payload), "again");
    ASSERT_TRUE(f.Send(Bytes("answer")));
    auto r = h.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ip.src, IpAddress::Parse(server));
    EXPECT_EQ(r->ip.dst, IpAddress::Parse(client));
    EXPECT_EQ(r->udp.src_port, 53);
    EXPECT_EQ(r->udp.dst_port, 5000);
    EXPECT_EQ(Text(r->udp.payload), "answer");
    // Another destination is another flow.
    h.Send(BuildUdp(E(client, 5000), E(server, 54), Bytes("x")));
    EXPECT_EQ(h.flows.size(), 2u);
  }
  std::optional<Error> err;
  bool ended = false;
  // The list was last cleared in the IPv6 pass, so this is the flow to port 53 of that pass. Both
  // its datagrams were already received, so the Receive below has to wait.
  auto flow = h.flows[0];
  h.Run([&]() -> async::awaitable<void> {
    auto r = co_await flow->Receive();
    ended = !r;
  });
  // One second short of the 30 s timeout the reader still waits. The next second makes now equal
  // to last_ plus the timeout, and OnTimer closes the flow at equality, not only past it.
  h.Advance(29s);
  EXPECT_FALSE(ended);
  h.Advance(1s);
  EXPECT_TRUE(ended);
  // Zero also proves that the flows of the IPv4 pass and those to port 54 have expired.
  EXPECT_EQ(h.stack->Stats().udp_flows, 0u);
  EXPECT_FALSE(flow->Send(Bytes("late")));
}

TEST(Udp, EndpointIndependentMappingSharesOneFlow) {
  StackOptions o;
  o.endpoint_independent_nat = true;
  StackHarness h(o);
  h.Send(BuildUdp(E("10.0.0.2", 4000), E("1.1.1.1", 3478), Bytes("a")));
  // Same source, other destination: the table key is the source alone here, so this joins the
  // first flow, and each datagram carries its own destination.
  h.Send(BuildUdp(E("10.0.0.2", 4000), E("2.2.2.2", 3478), Bytes("b")));
  ASSERT_EQ(h.flows.size(), 1u);
  auto& f = *h.flows[0];
  EXPECT_EQ(ReceiveOne(h, f)->destination, E("1.1.1.1", 3478));
  EXPECT_EQ(ReceiveOne(h, f)->destination, E("2.2.2.2", 3478));
  // Replies may come from anywhere.
  ASSERT_TRUE(f.Send(Bytes("from third"), E("3.3.3.3", 9)));
  auto r = h.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip.src, IpAddress::Parse("3.3.3.3"));
  // Refused by the family check in Send before a packet is built, since the client's address is
  // IPv4.
  EXPECT_FALSE(f.Send(Bytes("x"), E("fd00::1", 9)));  // no family mixing
  // After the idle time the mapping goes, and the next datagram opens a new one.
  h.Advance(o.udp_timeout);
  EXPECT_EQ(h.stack->Stats().udp_flows, 0u);
  h.Send(BuildUdp(E("10.0.0.2", 4000), E("2.2.2.2", 3478), Bytes("c")));
  // The harness keeps the ended flow in its list, so the new one is at index 1.
  ASSERT_EQ(h.flows.size(), 2u);
  EXPECT_EQ(Text(ReceiveOne(h, *h.flows[1])->payload), "c");
}

TEST(Udp, FragmentsInBothDirections) {
  StackOptions o;
  o.mtu = 1500;
  StackHarness h(o);
  std::vector<uint8_t> big(4000);
  // The factor is odd, so the bytes repeat only every 256 positions, and a fragment put back at a
  // wrong offset such as 1376 or 1480 changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  for (auto& f : Fragment(BuildUdp(E("10.0.0.2", 1), E("10.9.9.9", 2), big), 1400, 9)) h.Send(f);
  ASSERT_EQ(h.flows.size(), 1u);
  auto d = ReceiveOne(h, *h.flows[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, big);
  ASSERT_TRUE(h.flows[0]->Send(big));
  auto out = h.RecvAll();
  // The 4000 bytes and the 8-byte UDP header make 4008. A 1500-byte packet holds 1480 of them
  // after the IPv4 header, so the parts are 1480, 1480 and 1048.
  ASSERT_EQ(out.size(), 3u);
  Reassembler r;
  std::optional<std::vector<uint8_t>> whole;
  for (auto& p : out) {
    EXPECT_LE(p.raw.size(), 1500u);
    // Overwritten by each Add, so the check after the loop holds only if the last fragment
    // completes the packet.
    whole = r.Add(p.ip, {});
  }
  ASSERT_TRUE(whole);
  IpPacket ip;
  UdpDatagram u;
  ASSERT_TRUE(ParseIp(*whole, ip));
  ASSERT_TRUE(ParseUdp(ip, u));
  EXPECT_TRUE(std::equal(u.payload.begin(), u.payload.end(), big.begin(), big.end()));
}

// Echo route that calls the reply from within Send, with '!' appended so that a forwarded answer
// can be told from a local one.
class LoopRoute : public EchoRoute {
 public:
  explicit LoopRoute(EchoReply reply) : reply_(std::move(reply)) {}
  void Send(uint16_t seq, std::span<const uint8_t> data) override {
    std::vector<uint8_t> d(data.begin(), data.end());
    d.push_back('!');
    reply_(seq, d);
  }

 private:
  EchoReply reply_;
};

TEST(Icmp, EchoAnsweredLocallyForwardedOrDropped) {
  StackOptions o;
  o.icmp_timeout = 10s;
  StackHarness h(o);
  // Local answers for both families.
  for (auto [client, target] : {std::pair{"10.0.0.2", "9.9.9.9"}, std::pair{"fd00::2", "2001:db8::9"}}) {
    h.Send(BuildIcmpEcho(IpAddress::Parse(client), IpAddress::Parse(target), false, 77, 1, Bytes("ping")));
    auto r = h.Recv();
    ASSERT_TRUE(r) << client;
    EXPECT_EQ(r->icmp.type, IpAddress::Parse(client).Is4() ? kIcmpEchoReply : kIcmp6EchoReply);
    EXPECT_EQ(r->icmp.ident, 77);
    EXPECT_EQ(r->icmp.seq, 1);
    EXPECT_EQ(r->ip.src, IpAddress::Parse(target));
    EXPECT_EQ(Text(r->icmp.data), "ping");
  }
  // The handler is asked once per flow, not per echo.
  h.Send(BuildIcmpEcho(IpAddress::Parse("10.0.0.2"), IpAddress::Parse("9.9.9.9"), false, 77, 2, Bytes("p")));
  // One flow for each family: the extra echo has the same addresses and identifier 77 as the
  // first, so it adds none.
  EXPECT_EQ(h.echo_flows.size(), 2u);
  h.RecvAll();

  // Forwarded through a route whose replies come back asynchronously.
  h.echo_factory = [](const EchoFlow&, EchoReply reply) -> Result<std::unique_ptr<EchoRoute>> {
    return std::unique_ptr<EchoRoute>(std::make_unique<LoopRoute>(std::move(reply)));
  };
  h.Send(BuildIcmpEcho(IpAddress::Parse("10.0.0.2"), IpAddress::Parse("4.4.4.4"), false, 5, 9, Bytes("fw")));
  auto r = h.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(r->icmp.data), "fw!");
  EXPECT_EQ(r->icmp.seq, 9);

  // A refused flow gets no answer.
  h.echo_factory = [](const EchoFlow&, EchoReply) -> Result<std::unique_ptr<EchoRoute>> {
    return Fail("no route");
  };
  h.Send(BuildIcmpEcho(IpAddress::Parse("10.0.0.2"), IpAddress::Parse("5.5.5.5"), false, 6, 1, Bytes("x")));
  EXPECT_FALSE(h.Recv());

  // Two locally answered flows and the forwarded one; the refused flow is not counted.
  EXPECT_EQ(h.stack->Stats().echo_flows, 3u);
  h.Advance(10s);
  EXPECT_EQ(h.stack->Stats().echo_flows, 0u);
}

TEST(Stack, UnhandledPacketsGoToTheHookAndCloseFailsStreams) {
  std::vector<std::vector<uint8_t>> unhandled;
  StackOptions o;
  o.handle_tcp = false;
  o.unhandled = [&](std::span<const uint8_t> p) { unhandled.emplace_back(p.begin(), p.end()); };
  StackHarness h(o);
  TcpClient c;
  h.Send(c.Syn());
  // With TCP turned off the stack must stay silent and leave the SYN to the hook, byte for byte.
  EXPECT_FALSE(h.Recv());
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_EQ(unhandled[0], c.Syn());

  StackHarness h2;
  TcpClient c2;
  h2.Send(c2.Syn());
  auto sa = h2.Recv();
  // A SYN takes one sequence number on each side, so both counters start one past the initial
  // values. The ACK then completes the handshake and the stream appears.
  c2.snd_nxt = c2.iss + 1;
  c2.rcv_nxt = sa->tcp.seq + 1;
  h2.Send(c2.Ack());
  ASSERT_EQ(h2.streams.size(), 1u);
  bool failed = false;
  auto s = h2.streams[0];
  // No data was sent, so this Read is still waiting when the stack closes, and it must end with
  // ErrNetClosed.
  h2.Run([&]() -> async::awaitable<void> {
    std::vector<uint8_t> b(4);
    auto r = co_await s->Read(b);
    failed = !r && r.error().Is(ErrNetClosed());
  });
  h2.stack->Close();
  // Lets the waiting coroutine resume and set failed before it is checked.
  h2.Pump();
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace bk::tun::stack::testing
