/*
 * Tests connections opened from the stack's side, with the test playing the remote host packet by
 * packet. Each test starts an operation in the harness, reads the packet it emits, and sends a
 * crafted reply built from that packet's ports and sequence numbers. Time moves through Advance,
 * so the retry timing needs no real waiting.
 */
#include "engine/listener/tun/stack/test_peer.h"

#include <gtest/gtest.h>

namespace bk::tun::stack::testing {
namespace {

using namespace std::chrono_literals;

Endpoint E(const char* ip, uint16_t port) { return {IpAddress::Parse(ip), port}; }

TEST(Dial, HandshakeOptionsAndDataBothWays) {
  StackHarness h;
  std::shared_ptr<TcpStream> stream;
  std::optional<Error> err;
  // The dial is still waiting for its answer when Run returns, so the locals captured by reference
  // must outlive it.
  h.Run([&]() -> async::awaitable<void> {
    // Port 0 leaves the choice of source port to the stack; the reply below has to use the port
    // found in the SYN.
    auto r = co_await h.stack->DialTcp(E("10.0.0.1", 0), E("10.0.0.9", 443));
    if (r) {
      stream = *r;
    } else {
      err = r.error();
    }
  });
  auto syn = h.Recv();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->tcp.flags, kTcpSyn);
  EXPECT_EQ(syn->ip.src, IpAddress::Parse("10.0.0.1"));
  EXPECT_EQ(syn->tcp.dst_port, 443);
  EXPECT_GE(syn->tcp.src_port, 32768);
  // 40 is the IPv4 header plus the TCP header without options, 20 bytes each.
  EXPECT_EQ(syn->tcp.options.mss, 9000 - 40);
  EXPECT_GE(syn->tcp.options.wscale, 0);
  EXPECT_TRUE(syn->tcp.options.sack_permitted);
  EXPECT_TRUE(syn->tcp.options.has_timestamp);
  EXPECT_FALSE(stream);

  // The far end, played by the test: its SYN-ACK without timestamps.
  TcpClient peer;
  peer.src = E("10.0.0.9", 443);
  peer.dst = {IpAddress::Parse("10.0.0.1"), syn->tcp.src_port};
  peer.sack = true;
  peer.wscale = 2;
  peer.snd_nxt = 5000;
  // A SYN takes up one sequence number, so the answer acknowledges seq + 1. The peer's own SYN is
  // counted the same way after sending.
  peer.rcv_nxt = syn->tcp.seq + 1;
  h.Send(peer.Segment(kTcpSyn | kTcpAck, peer.snd_nxt, peer.rcv_nxt));
  peer.snd_nxt += 1;
  auto ack = h.Recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->tcp.flags, kTcpAck);
  EXPECT_EQ(ack->tcp.ack, peer.snd_nxt);
  EXPECT_FALSE(ack->tcp.options.has_timestamp);  // the peer declined them
  ASSERT_TRUE(stream) << (err ? err->Message() : "");
  // For a dialled stream the source is the remote end, the reverse of the order given to DialTcp.
  EXPECT_EQ(stream->Source(), E("10.0.0.9", 443));

  h.Run([&]() -> async::awaitable<void> { (void)co_await stream->Write(Bytes("hello")); });
  auto data = h.Recv();
  ASSERT_TRUE(data);
  EXPECT_EQ(Text(data->tcp.payload), "hello");
  // Acknowledges the five bytes of "hello" along with the data sent next.
  peer.rcv_nxt += 5;
  h.Send(peer.Data("world"));
  std::string got;
  h.Run([&]() -> async::awaitable<void> {
    std::vector<uint8_t> b(16);
    auto n = co_await stream->Read(b);
    if (n) got.assign(b.begin(), b.begin() + static_cast<long>(*n));
  });
  EXPECT_EQ(got, "world");
}

TEST(Dial, RefusedAndTimedOut) {
  StackOptions o;
  // Two retries mean three SYNs in all, at 0, 1 and 3 seconds, with the failure at 7 seconds after
  // a last wait of 4.
  o.syn_ack_retries = 2;
  StackHarness h(o);
  std::optional<Error> refused, timed_out;
  h.Run([&]() -> async::awaitable<void> {
    auto r = co_await h.stack->DialTcp(E("10.0.0.1", 40000), E("10.0.0.9", 1));
    if (!r) refused = r.error();
  });
  auto syn = h.Recv();
  ASSERT_TRUE(syn);
  TcpClient peer;
  peer.src = E("10.0.0.9", 1);
  peer.dst = E("10.0.0.1", 40000);
  // The reset has to acknowledge the SYN, since TCP ignores one with a wrong acknowledgement
  // number in this state.
  h.Send(peer.Segment(kTcpRst | kTcpAck, 0, syn->tcp.seq + 1));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->Message().find("refused"), std::string::npos) << refused->Message();

  h.Run([&]() -> async::awaitable<void> {
    auto r = co_await h.stack->DialTcp(E("10.0.0.1", 0), E("10.0.0.9", 2));
    if (!r) timed_out = r.error();
  });
  ASSERT_TRUE(h.Recv());
  h.Advance(1s);
  ASSERT_TRUE(h.Recv());  // the SYN again
  h.Advance(2s);
  ASSERT_TRUE(h.Recv());
  // The last SYN is out, but the dial still has its final wait to go.
  EXPECT_FALSE(timed_out);
  h.Advance(4s);
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->IsTimeout());
  // Neither the refused nor the timed-out dial may leave an entry behind.
  EXPECT_EQ(h.stack->Stats().tcp_connections, 0u);
}

TEST(Dial, OpenedUdpFlowSendsAndReceives) {
  StackHarness h;
  auto flow = h.stack->OpenUdp(E("fd00::1", 0), E("2001:db8::53", 53));
  ASSERT_TRUE(flow);
  ASSERT_TRUE((*flow)->Send(Bytes("query")));
  auto out = h.Recv();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ip.src, IpAddress::Parse("fd00::1"));
  EXPECT_EQ(out->ip.dst, IpAddress::Parse("2001:db8::53"));
  EXPECT_EQ(out->udp.dst_port, 53);
  // The reply swaps the endpoints and uses the source port the stack chose, which is how it finds
  // the open flow.
  h.Send(BuildUdp(E("2001:db8::53", 53), {IpAddress::Parse("fd00::1"), out->udp.src_port}, Bytes("answer")));
  EXPECT_TRUE(h.flows.empty());  // not handed to the handler: it is ours
  std::string got;
  h.Run([&]() -> async::awaitable<void> {
    // The answer arrived before this call, so the flow must have queued it.
    auto d = co_await (*flow)->Receive();
    if (d) got = Text(d->payload);
  });
  EXPECT_EQ(got, "answer");
}

}  // namespace
}  // namespace bk::tun::stack::testing
