/*
 * Exercises the TCP side of the stack from a scripted client, from handshake and loss recovery to
 * close and reset. Segments built by TcpClient go in through StackHarness::Send, answers come back
 * through Recv or RecvAll, and the user side runs as coroutines on the TcpStream that the harness
 * collected. The clock moves only with Advance, so a test can look just before and just after a
 * deadline. The client never reacts by itself: a test sets rcv_nxt, window and ts_ecr before it
 * builds a segment, and drains answers it does not need so that a later Recv does not return them.
 */
#include "engine/listener/tun/stack/tcp_conn.h"

#include "engine/listener/tun/stack/test_peer.h"

#include <gtest/gtest.h>

namespace bk::tun::stack::testing {
namespace {

using namespace std::chrono_literals;

// Opens a connection: SYN, SYN-ACK, ACK; the stream is in h.streams.
Received Handshake(StackHarness& h, TcpClient& c) {
  h.Send(c.Syn());
  auto synack = h.Recv();
  EXPECT_TRUE(synack);
  if (!synack) return {};
  EXPECT_EQ(synack->tcp.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(synack->tcp.ack, c.iss + 1);
  // A SYN takes one sequence number in each direction, so with iss 1000 the first data byte is
  // 1001. Both counters must be set before Ack(), which reads them.
  c.snd_nxt = c.iss + 1;
  c.rcv_nxt = synack->tcp.seq + 1;
  h.Send(c.Ack());
  // Expects exactly one stream in the harness, so use this only while h.streams is still empty.
  EXPECT_EQ(h.streams.size(), 1u);
  return *synack;
}

// Performs a single Read of at most 65536 bytes, not a loop up to EOF. The data must already have
// arrived, since Run does not move the clock; a read that is still waiting shows up as done being
// false, and a failed one as an empty string.
std::string ReadAll(StackHarness& h, TcpStream& s) {
  std::string out;
  bool done = false;
  h.Run([&]() -> async::awaitable<void> {
    std::vector<uint8_t> buf(65536);
    auto n = co_await s.Read(buf);
    if (n) out.assign(buf.begin(), buf.begin() + static_cast<long>(*n));
    done = true;
  });
  EXPECT_TRUE(done);
  return out;
}

// The closure owns the text because Write may suspend for buffer room and finish only in a later
// Pump, long after this function has returned. The check on the result runs at that later point
// too.
void WriteAll(StackHarness& h, TcpStream& s, std::string data) {
  h.Run([&s, data = std::move(data)]() -> async::awaitable<void> {
    auto r = co_await s.Write(Bytes(data));
    EXPECT_TRUE(r);
  });
}

TEST(TcpHandshake, NegotiatesOptionsAndHandsOverTheStream) {
  StackHarness h;
  TcpClient c;
  c.wscale = 7;
  c.sack = true;
  c.ts = true;
  auto synack = Handshake(h, c);
  // The MSS leaves room for a 20-byte IPv4 and a 20-byte TCP header: 9000 - 40 = 8960.
  EXPECT_EQ(synack.tcp.options.mss, 9000 - 40);
  EXPECT_GE(synack.tcp.options.wscale, 1);
  EXPECT_TRUE(synack.tcp.options.sack_permitted);
  EXPECT_TRUE(synack.tcp.options.has_timestamp);
  // TcpClient stamps its segments with 100, so that is the value to be echoed.
  EXPECT_EQ(synack.tcp.options.ts_ecr, 100u);
  ASSERT_EQ(h.streams.size(), 1u);
  EXPECT_EQ(h.streams[0]->Source().ToString(), "10.0.0.2:40000");
  EXPECT_EQ(h.streams[0]->Destination().ToString(), "1.2.3.4:80");
  EXPECT_EQ(h.stack->Stats().tcp_half_open, 0u);

  // Without options in the SYN none come back.
  TcpClient plain;
  // Another source port makes this a separate connection next to the established one.
  plain.src.port = 40001;
  h.Send(plain.Syn());
  auto r = h.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tcp.options.wscale, -1);
  EXPECT_FALSE(r->tcp.options.sack_permitted);
  EXPECT_FALSE(r->tcp.options.has_timestamp);
}

TEST(TcpHandshake, V6ConnectionCarriesData) {
  StackHarness h;
  TcpClient c;
  c.src = {IpAddress::Parse("fd00::2"), 5555};
  c.dst = {IpAddress::Parse("2001:db8::1"), 443};
  auto synack = Handshake(h, c);
  // The IPv6 header is 40 bytes instead of 20, so the MSS drops to 9000 - 60 = 8940.
  EXPECT_EQ(synack.tcp.options.mss, 9000 - 60);
  ASSERT_EQ(h.streams.size(), 1u);
  EXPECT_EQ(h.streams[0]->Destination().ToString(), "[2001:db8::1]:443");
  h.Send(c.Data("ping"));
  EXPECT_EQ(ReadAll(h, *h.streams[0]), "ping");
}

TEST(TcpHandshake, SynAckIsRetransmittedThenGivenUp) {
  StackOptions o;
  o.syn_ack_retries = 2;
  StackHarness h(o);
  TcpClient c;
  h.Send(c.Syn());
  ASSERT_TRUE(h.Recv());
  // Two retries with doubling waits: the SYN-ACK goes out at 0 s, again at 1 s and at 3 s, and the
  // connection is dropped at 7 s. The check at 999 ms shows that the first retry does not come
  // early.
  h.Advance(999ms);
  EXPECT_FALSE(h.Recv());
  h.Advance(1ms);
  ASSERT_TRUE(h.Recv());  // after 1 s
  h.Advance(2s);
  ASSERT_TRUE(h.Recv());  // backed off to 2 s
  // The last wait doubles to 4 s. With both retries used up the connection disappears without
  // another packet and without ever reaching the handler.
  h.Advance(4s);
  EXPECT_FALSE(h.Recv());
  EXPECT_EQ(h.stack->Stats().tcp_connections, 0u);
  EXPECT_TRUE(h.streams.empty());
}

TEST(TcpHandshake, SegmentsOfUnknownConnectionsGetReset) {
  StackHarness h;
  TcpClient c;
  // A stray segment that carries an ACK is answered with a bare RST whose sequence number is that
  // ACK number, here 77.
  h.Send(c.Segment(kTcpAck, 5, 77));
  auto r = h.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tcp.flags, kTcpRst);
  EXPECT_EQ(r->tcp.seq, 77u);
  // Without an ACK flag there is no number to borrow, so the reset acknowledges what the segment
  // occupied: 5, plus two bytes, plus one for the FIN, gives 8.
  h.Send(c.Segment(kTcpFin, 5, 0, Bytes("ab")));
  r = h.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tcp.flags, kTcpRst | kTcpAck);
  EXPECT_EQ(r->tcp.ack, 5u + 3);
  h.Send(c.Segment(kTcpRst, 5, 0));
  EXPECT_FALSE(h.Recv());  // never answer a reset
}

TEST(TcpHandshake, HalfOpenFloodStaysBounded) {
  StackOptions o;
  o.max_half_open = 16;
  StackHarness h(o);
  for (uint16_t port = 1; port <= 200; ++port) {
    TcpClient c;
    c.src.port = port;
    h.Send(c.Syn());
    // Draining the answers each round also keeps old SYN-ACKs from being taken for the one that
    // Handshake waits for below.
    h.RecvAll();
    EXPECT_LE(h.stack->Stats().tcp_half_open, 16u);
  }
  // The connection count is bounded as well, so half-open entries that were pushed out do not
  // linger in the connection table.
  EXPECT_LE(h.stack->Stats().tcp_connections, 16u);
  // A real client still gets through.
  TcpClient good;
  good.src.port = 60000;
  Handshake(h, good);
  EXPECT_EQ(h.streams.size(), 1u);
}

TEST(TcpData, InOrderReorderedAndDuplicateSegments) {
  StackHarness h;
  TcpClient c;
  c.sack = true;
  Handshake(h, c);
  auto& s = *h.streams[0];

  h.Send(c.Data("hello "));
  auto ack = h.RecvAll();
  // Delayed: a single small segment is acknowledged at the end of the batch.
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].tcp.ack, c.snd_nxt);

  // Reordered: the second segment first yields an immediate duplicate ACK
  // with a SACK block for it.
  uint32_t first = c.snd_nxt;
  // Data() advances snd_nxt when the segment is built, not when it is sent, so both can be
  // prepared here and sent in the opposite order. With first = 1007, seg1 covers 1007 to 1010 and
  // seg2 covers 1011 to 1015.
  auto seg1 = c.Data("big ");
  auto seg2 = c.Data("world");
  h.Send(seg2);
  auto dup = h.Recv();
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->tcp.ack, first);
  ASSERT_EQ(dup->tcp.options.sack_count, 1);
  // SACK edges are half-open: "world" starts 4 bytes after the gap and ends before first + 9.
  EXPECT_EQ(dup->tcp.options.sack[0].first, first + 4);
  EXPECT_EQ(dup->tcp.options.sack[0].second, first + 9);
  h.Send(seg1);
  auto cum = h.Recv();
  ASSERT_TRUE(cum);
  // Filling the gap releases both segments at once, so the ACK jumps past "world" and no SACK
  // block is left to report.
  EXPECT_EQ(cum->tcp.ack, c.snd_nxt);
  EXPECT_EQ(cum->tcp.options.sack_count, 0);

  // A duplicate of old data is acknowledged again and not delivered twice.
  h.Send(seg1);
  auto again = h.Recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tcp.ack, c.snd_nxt);
  EXPECT_EQ(ReadAll(h, s), "hello big world");
}

TEST(TcpData, StreamWritesAreSegmentedAndRetransmittedWithBackoff) {
  StackHarness h;
  TcpClient c;
  Handshake(h, c);
  auto& s = *h.streams[0];
  // 3000 bytes split into 1460 + 1460 + 80, so the last segment starts at offset 2920.
  WriteAll(h, s, std::string(3000, 'a'));
  auto segs = h.RecvAll();
  ASSERT_EQ(segs.size(), 3u);  // client MSS 1460
  EXPECT_EQ(segs[0].tcp.payload.size(), 1460u);
  EXPECT_EQ(segs[0].tcp.seq, c.rcv_nxt);
  // Nothing acknowledged: the first segment comes again after the RTO
  // (the minimum, as the handshake measured no delay), then after twice that.
  // First the tail loss probe: the newest segment again, after 10 ms.
  h.Advance(9ms);
  EXPECT_TRUE(h.RecvAll().empty());
  h.Advance(1ms);
  auto tlp = h.RecvAll();
  ASSERT_EQ(tlp.size(), 1u);
  EXPECT_EQ(tlp[0].tcp.seq, c.rcv_nxt + 2920);
  // The clock stands at 10 ms after the probe, then 199 ms, then 200 ms. The retransmission
  // timeout still counts from the original send; the probe has not pushed it back.
  h.Advance(189ms);
  EXPECT_TRUE(h.RecvAll().empty());
  h.Advance(1ms);
  auto r1 = h.RecvAll();
  ASSERT_EQ(r1.size(), 1u);  // the window collapsed to one segment
  EXPECT_EQ(r1[0].tcp.seq, c.rcv_nxt);
  // The second timeout is 400 ms, counted from the first one at 200 ms, so it is due at 600 ms.
  h.Advance(399ms);
  EXPECT_TRUE(h.RecvAll().empty());
  h.Advance(1ms);
  auto r2 = h.RecvAll();
  ASSERT_GE(r2.size(), 1u);
  EXPECT_EQ(r2[0].tcp.seq, c.rcv_nxt);
  // The ACK of everything stops the timer.
  c.rcv_nxt += 3000;
  h.Send(c.Ack());
  h.RecvAll();
  // Long enough for several more backed-off timeouts to show up if a timer had stayed armed.
  h.Advance(10s);
  EXPECT_TRUE(h.RecvAll().empty());
  EXPECT_GE(h.stack->Stats().tcp_retransmits, 2u);
}

TEST(TcpData, FastRetransmitOnDuplicateAcksWithSack) {
  StackHarness h;
  TcpClient c;
  c.sack = true;
  Handshake(h, c);
  auto& s = *h.streams[0];
  WriteAll(h, s, std::string(1460 * 8, 'b'));
  auto segs = h.RecvAll();
  ASSERT_EQ(segs.size(), 8u);
  uint32_t base = c.rcv_nxt;
  // The first segment is lost; the next three arrive and are SACKed.
  for (int i = 2; i <= 4; ++i) {
    // The cumulative ACK stays at base while the SACK block grows by one segment each time: its
    // right edge moves from base + 2920 to base + 4380 and base + 5840.
    h.Send(c.Segment(kTcpAck, c.snd_nxt, base, {}, {{base + 1460, base + 1460 * i}}));
  }
  auto rtx = h.RecvAll();
  ASSERT_FALSE(rtx.empty());
  EXPECT_EQ(rtx[0].tcp.seq, base);  // without waiting for the timer
  EXPECT_EQ(rtx[0].tcp.payload.size(), 1460u);
  // Acknowledging all eight segments must end recovery and leave no timer behind, hence the silent
  // five seconds.
  c.rcv_nxt = base + 1460 * 8;
  h.Send(c.Ack());
  h.Advance(5s);
  EXPECT_TRUE(h.RecvAll().empty());
}

TEST(TcpData, LaterDeliveryMarksEarlierSegmentsLost) {
  // Fewer than three duplicates: the loss shows through timing alone, as a
  // segment sent later arrived first.
  StackHarness h;
  TcpClient c;
  c.sack = true;
  Handshake(h, c);
  auto& s = *h.streams[0];
  uint32_t base = c.rcv_nxt;
  WriteAll(h, s, std::string(1460 * 4, 'r'));
  ASSERT_EQ(h.RecvAll().size(), 4u);
  // This step gives the fifth segment a later send time than the first four. Without it the order
  // of delivery would say nothing about loss.
  h.Advance(1ms);
  // Acknowledges only the first segment, leaving the second to fourth in flight when the fifth is
  // sent.
  h.Send(c.Segment(kTcpAck, c.snd_nxt, base + 1460));
  WriteAll(h, s, std::string(1460, 's'));
  auto fifth = h.RecvAll();
  ASSERT_EQ(fifth.size(), 1u);
  EXPECT_EQ(fifth[0].tcp.seq, base + 1460 * 4);
  h.Advance(1ms);
  // Only the fifth segment, sent at 1 ms, is SACKed. Segments two to four were sent at 0 ms and
  // are still missing, so all three count as lost from this single ACK.
  h.Send(c.Segment(kTcpAck, c.snd_nxt, base + 1460, {}, {{base + 1460 * 4, base + 1460 * 5}}));
  auto rtx = h.RecvAll();
  ASSERT_EQ(rtx.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rtx[i].tcp.seq, base + 1460 * (i + 1));
}

TEST(TcpData, FastRetransmitWithoutSack) {
  StackHarness h;
  TcpClient c;
  Handshake(h, c);
  WriteAll(h, *h.streams[0], std::string(1460 * 6, 'c'));
  ASSERT_EQ(h.RecvAll().size(), 6u);
  uint32_t base = c.rcv_nxt;
  // Three identical ACKs without data or a window change are the only loss signal for a client
  // that did not offer SACK.
  for (int i = 0; i < 3; ++i) h.Send(c.Segment(kTcpAck, c.snd_nxt, base));
  auto rtx = h.RecvAll();
  ASSERT_FALSE(rtx.empty());
  EXPECT_EQ(rtx[0].tcp.seq, base);
  // A partial ACK retransmits the next hole at once (NewReno).
  h.Send(c.Segment(kTcpAck, c.snd_nxt, base + 1460));
  rtx = h.RecvAll();
  ASSERT_FALSE(rtx.empty());
  EXPECT_EQ(rtx[0].tcp.seq, base + 1460);
}

TEST(TcpData, ZeroWindowIsProbedUntilItOpens) {
  StackHarness h;
  TcpClient c;
  Handshake(h, c);
  // The closed window has to reach the stack before the write, otherwise the six bytes would be
  // sent at once.
  c.window = 0;
  h.Send(c.Ack());
  WriteAll(h, *h.streams[0], "queued");
  EXPECT_TRUE(h.RecvAll().empty());
  h.Advance(1s);
  auto probe = h.RecvAll();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].tcp.payload.size(), 1u);
  // Still closed: probes back off but continue, and the connection lives.
  h.Send(c.Ack());
  // Each answer repeats the zero window and, because rcv_nxt never moves, leaves the probe byte
  // unacknowledged. An answered probe must not count towards giving up, however long the window
  // stays closed.
  for (int i = 0; i < 5; ++i) {
    h.Advance(30s);
    h.RecvAll();
    h.Send(c.Ack());
  }
  EXPECT_EQ(h.stack->Stats().tcp_connections, 1u);
  c.window = 65535;
  h.Send(c.Ack());
  auto data = h.RecvAll();
  ASSERT_FALSE(data.empty());
  std::string got;
  for (auto& d : data) got += Text(d.tcp.payload);
  // The stack may send all of "queued" again or go on after the probed byte with "ueued". Both end
  // in 'd' and have at least five bytes.
  EXPECT_EQ(got.back(), 'd');
  EXPECT_GE(got.size(), 5u);
}

TEST(TcpData, ReceiveWindowClosesAndReopensOnRead) {
  StackOptions o;
  o.tcp_receive_buffer = 4096;
  StackHarness h(o);
  TcpClient c;
  Handshake(h, c);
  std::string chunk(1024, 'x');
  // Four chunks of 1024 bytes fill the 4096-byte receive buffer exactly, which brings the
  // advertised window down to zero.
  for (int i = 0; i < 4; ++i) h.Send(c.Data(chunk));
  auto acks = h.RecvAll();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.ack, c.snd_nxt);
  EXPECT_EQ(acks.back().tcp.window, 0);
  // Data beyond the closed window is not taken.
  h.Send(c.Data("overflow"));
  auto dup = h.RecvAll();
  ASSERT_FALSE(dup.empty());
  // Data() has already counted the 8 refused bytes in snd_nxt, so the expected ACK lies 8 below
  // it. The counter is then wound back, as those bytes were never accepted.
  EXPECT_EQ(dup.back().tcp.ack, c.snd_nxt - 8);
  c.snd_nxt -= 8;
  EXPECT_EQ(ReadAll(h, *h.streams[0]).size(), 4096u);
  // Reading has to trigger a window update by itself. The client sends nothing here, and a real
  // sender would otherwise stay stalled on the zero window.
  auto update = h.RecvAll();
  ASSERT_FALSE(update.empty());
  EXPECT_GT(update.back().tcp.window, 0);
}

TEST(TcpData, BlockedReadAndWriteHonourCancellation) {
  // What a deadline on top of the stream relies on.
  using namespace boost::asio::experimental::awaitable_operators;
  StackOptions o;
  o.tcp_send_buffer = 4096;
  StackHarness h(o);
  TcpClient c;
  // Set before the handshake, so no queued data can leave. The 10000-byte write below then fills
  // the 4096-byte send buffer and has to wait.
  c.window = 0;
  Handshake(h, c);
  auto& s = *h.streams[0];
  // An empty optional means the coroutine is still waiting; a value says whether the sleep won.
  // That lets the checks at 5 s tell a finished read from a write that has 2 s to go.
  std::optional<bool> read_timed_out, write_timed_out;
  h.Run([&]() -> async::awaitable<void> {
    std::vector<uint8_t> b(16);
    // The || operator finishes with whichever side completes first and cancels the other; index 1
    // is the sleep.
    auto r = co_await (s.Read(b) || h.clock.Sleep(5s));
    read_timed_out = r.index() == 1;
  });
  std::string big(10000, 'w');
  h.Run([&]() -> async::awaitable<void> {
    auto r = co_await (s.Write(Bytes(big)) || h.clock.Sleep(7s));
    write_timed_out = r.index() == 1;
  });
  h.Advance(5s);
  ASSERT_TRUE(read_timed_out);
  EXPECT_TRUE(*read_timed_out);
  EXPECT_FALSE(write_timed_out);
  h.Advance(2s);
  ASSERT_TRUE(write_timed_out);
  EXPECT_TRUE(*write_timed_out);
  // The stream still works afterwards.
  h.Send(c.Data("late"));
  // The cancelled read must not swallow this data: a new Read gets all of it.
  EXPECT_EQ(ReadAll(h, s), "late");
}

TEST(TcpClose, PeerHalfCloseThenOurs) {
  StackHarness h;
  TcpClient c;
  Handshake(h, c);
  auto& s = *h.streams[0];
  h.Send(c.Data("request"));
  // Kept in a variable because a second call to Fin() would use the next sequence number and not
  // be a retransmission.
  auto fin_pkt = c.Fin();
  h.Send(fin_pkt);
  h.RecvAll();
  // A retransmitted FIN (our ACK lost) is acknowledged again.
  h.Send(fin_pkt);
  auto reack = h.RecvAll();
  ASSERT_EQ(reack.size(), 1u);
  EXPECT_EQ(reack[0].tcp.ack, c.snd_nxt);
  EXPECT_EQ(ReadAll(h, s), "request");
  bool eof = false;
  // Bytes that arrived before the FIN are delivered first; EOF comes only from a read that finds
  // nothing left.
  h.Run([&]() -> async::awaitable<void> {
    std::vector<uint8_t> b(10);
    auto r = co_await s.Read(b);
    eof = !r && r.error().Is(ErrEOF());
  });
  EXPECT_TRUE(eof);
  // Writing still works after the peer's FIN.
  WriteAll(h, s, "response");
  auto data = h.RecvAll();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(Text(data[0].tcp.payload), "response");
  ASSERT_TRUE(s.CloseWrite());
  auto fin = h.RecvAll();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].tcp.flags & kTcpFin);
  // Eight bytes of "response" plus one sequence number for the FIN.
  c.rcv_nxt += 8 + 1;
  h.Send(c.Ack());
  // The peer closed first, so the ACK of our FIN ends the connection at once, with no TIME-WAIT.
  EXPECT_EQ(h.stack->Stats().tcp_connections, 0u);
}

TEST(TcpClose, OurCloseThroughTimeWait) {
  StackOptions o;
  o.time_wait = 5s;
  StackHarness h(o);
  TcpClient c;
  Handshake(h, c);
  WriteAll(h, *h.streams[0], "bye");
  h.streams.clear();  // dropping the stream closes gracefully
  auto out = h.RecvAll();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Text(out[0].tcp.payload), "bye");
  EXPECT_TRUE(out[1].tcp.flags & kTcpFin);
  // Three bytes of "bye" plus one for the FIN. Without this the ACK would not cover the FIN and
  // the connection would stay in FIN-WAIT-1.
  c.rcv_nxt += 4;
  h.Send(c.Ack());   // FIN-WAIT-2
  h.Send(c.Fin());   // TIME-WAIT
  auto last = h.RecvAll();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].tcp.ack, c.snd_nxt);
  // The connection still counts during TIME-WAIT, although the user's handle is long gone, and
  // goes away after the configured 5 s.
  EXPECT_EQ(h.stack->Stats().tcp_connections, 1u);
  h.Advance(5s);
  EXPECT_EQ(h.stack->Stats().tcp_connections, 0u);
}

TEST(TcpClose, UnreadDataTurnsCloseIntoReset) {
  StackHarness h;
  TcpClient c;
  Handshake(h, c);
  h.Send(c.Data("never read"));
  h.RecvAll();
  h.streams[0]->Close();
  auto r = h.RecvAll();
  // Just one packet, the reset: closing with unread bytes sends no FIN, and the connection is
  // removed without waiting for the client.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].tcp.flags & kTcpRst);
  EXPECT_EQ(h.stack->Stats().tcp_connections, 0u);
}

TEST(TcpClose, KeepaliveProbesThenGivesUp) {
  StackOptions o;
  o.keepalive_idle = 60s;
  o.keepalive_interval = 10s;
  o.keepalive_count = 3;
  StackHarness h(o);
  TcpClient c;
  Handshake(h, c);
  h.Advance(60s);
  auto p = h.RecvAll();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].tcp.seq, c.rcv_nxt - 1);  // one below: forces an ACK
  // An answer keeps the connection.
  h.Send(c.Ack());
  h.Advance(60s);
  ASSERT_EQ(h.RecvAll().size(), 1u);
  // From here nothing is answered. Counted from the handshake, the three allowed probes fall at
  // 120, 130 and 140 s, and the reset follows at 150 s.
  h.Advance(10s);
  h.Advance(10s);
  h.RecvAll();
  h.Advance(10s);
  auto rst = h.RecvAll();
  ASSERT_FALSE(rst.empty());
  EXPECT_TRUE(rst.back().tcp.flags & kTcpRst);
  EXPECT_EQ(h.stack->Stats().tcp_connections, 0u);
}

// Brings a connection into the named state.
TcpConn::State Drive(StackHarness& h, TcpClient& c, const std::string& state) {
  // Handshake cannot be used for this state, as it would send the final ACK. The counters are
  // still set so that later segments carry the right numbers. The other states share one path
  // below and return at the point they are reached; a name that matches none ends in TIME-WAIT.
  if (state == "syn-received") {
    h.Send(c.Syn());
    auto sa = h.Recv();
    c.snd_nxt = c.iss + 1;
    c.rcv_nxt = sa->tcp.seq + 1;
    return TcpConn::State::kSynReceived;
  }
  Handshake(h, c);
  auto& s = *h.streams[0];
  if (state == "established") return TcpConn::State::kEstablished;
  if (state == "close-wait") {
    h.Send(c.Fin());
    h.RecvAll();
    return TcpConn::State::kCloseWait;
  }
  if (state == "last-ack") {
    // The client's FIN comes first, then ours, which stays unacknowledged. Acknowledging it would
    // remove the connection.
    h.Send(c.Fin());
    h.RecvAll();
    (void)s.CloseWrite();
    h.RecvAll();
    return TcpConn::State::kLastAck;
  }
  (void)s.CloseWrite();
  // Our FIN is out but rcv_nxt has not been moved past it, so the connection waits in FIN-WAIT-1.
  h.RecvAll();
  if (state == "fin-wait-1") return TcpConn::State::kFinWait1;
  if (state == "closing") {
    // This FIN still carries the old ACK number and so does not cover ours, which leads to CLOSING
    // and not to TIME-WAIT.
    h.Send(c.Fin());  // crosses our FIN
    h.RecvAll();
    return TcpConn::State::kClosing;
  }
  // Counting our FIN makes the next ACK cover it, which moves the connection on to FIN-WAIT-2.
  c.rcv_nxt += 1;
  h.Send(c.Ack());
  if (state == "fin-wait-2") return TcpConn::State::kFinWait2;
  h.Send(c.Fin());
  h.RecvAll();
  return TcpConn::State::kTimeWait;
}

TEST(TcpReset, InEveryState) {
  for (std::string state : {"syn-received", "established", "close-wait", "last-ack", "fin-wait-1", "closing",
                            "fin-wait-2", "time-wait"}) {
    SCOPED_TRACE(state);
    {
      // A reset at the wrong place in the window only draws a challenge ACK.
      StackHarness h;
      TcpClient c;
      Drive(h, c, state);
      // Inside the receive window but 100 past the expected number, so it must not kill the
      // connection.
      h.Send(c.Segment(kTcpRst, c.snd_nxt + 100, 0));
      auto r = h.RecvAll();
      // For these two states only the survival of the connection is checked, not the answer.
      if (state != "syn-received" && state != "time-wait") {
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].tcp.flags & kTcpRst, 0);
        EXPECT_EQ(r[0].tcp.ack, c.snd_nxt);
      }
      EXPECT_EQ(h.stack->Stats().tcp_connections, 1u);
    }
    {
      StackHarness h;
      TcpClient c;
      Drive(h, c, state);
      // Exactly the next expected sequence number, so the reset takes effect in every state and is
      // not answered.
      h.Send(c.Segment(kTcpRst, c.snd_nxt, 0));
      EXPECT_TRUE(h.RecvAll().empty());
      EXPECT_EQ(h.stack->Stats().tcp_connections, 0u);
      // Only an established connection is checked for the error the reader sees. In SYN-RECEIVED
      // there is no stream yet.
      if (!h.streams.empty() && state == "established") {
        bool reset = false;
        h.Run([&]() -> async::awaitable<void> {
          std::vector<uint8_t> b(10);
          auto r = co_await h.streams[0]->Read(b);
          reset = !r && r.error().Message().find("reset") != std::string::npos;
        });
        EXPECT_TRUE(reset);
      }
    }
  }
}

TEST(TcpData, BulkTransferWithLossArrivesIntact) {
  // A peer that drops every 7th data segment it receives and ACKs the rest
  // cumulatively with SACK, as a kernel would.
  StackHarness h;
  TcpClient c;
  c.sack = true;
  c.wscale = 7;
  c.ts = true;
  Handshake(h, c);
  std::string payload(400000, '\0');
  // The letters step by five (a, f, k, ...) and repeat every 26 bytes, so data shifted by anything
  // but a multiple of 26 would show up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 31) % 26);
  WriteAll(h, *h.streams[0], payload);
  (void)h.streams[0]->CloseWrite();
  std::map<uint32_t, std::string> got;
  uint32_t base = c.rcv_nxt;
  std::size_t count = 0;
  bool fin = false;
  // The round limit turns a stalled transfer into a failure instead of an endless loop.
  for (int round = 0; round < 2000 && !fin; ++round) {
    auto segs = h.RecvAll();
    // Nothing in flight reached the client, so only a timer can move things on.
    if (segs.empty()) {
      h.Advance(200ms);
      continue;
    }
    for (auto& s : segs) {
      // Retransmissions are counted too, so a repeated segment can be lost again. Segments without
      // data are never dropped.
      if (!s.tcp.payload.empty() && (++count % 7) == 0) continue;  // lost
      c.ts_ecr = s.tcp.options.ts_val;
      if (!s.tcp.payload.empty()) got[s.tcp.seq] = Text(s.tcp.payload);
      if (s.tcp.flags & kTcpFin && s.tcp.seq == base + payload.size()) fin = true;
    }
    // Cumulative ACK plus one SACK block for what is beyond.
    uint32_t next = base;
    // Walks the stored segments in order and extends next while they connect. With next at 100, a
    // segment from 90 to 110 moves it to 110, while one starting at 120 leaves it there and marks
    // a gap.
    for (auto& [seq, d] : got) {
      if (SeqLe(seq, next) && SeqGt(seq + d.size(), next)) next = seq + static_cast<uint32_t>(d.size());
    }
    std::vector<std::pair<uint32_t, uint32_t>> sacks;
    // The first segment beyond the gap. The block covers this one segment only, even if more
    // follow it directly.
    auto it = got.upper_bound(next);
    if (it != got.end()) sacks.push_back({it->first, it->first + static_cast<uint32_t>(it->second.size())});
    // The FIN's sequence number is acknowledged only once every byte before it is there.
    c.rcv_nxt = next + ((fin && next == base + payload.size()) ? 1 : 0);
    // A FIN that overtook missing data does not end the loop; it has to be seen again in a round
    // where the data is complete.
    if (next != base + payload.size()) fin = false;
    h.Send(c.Segment(kTcpAck, c.snd_nxt, c.rcv_nxt, {}, sacks));
  }
  ASSERT_TRUE(fin) << "delivered " << (c.rcv_nxt - base) << " stats rtx " << h.stack->Stats().tcp_retransmits << " conns " << h.stack->Stats().tcp_connections;
  std::string joined;
  for (auto& [seq, d] : got) {
    uint32_t off = seq - base;
    // Places each segment at its offset. A gap would stay filled with zero bytes, which never
    // occur in the payload, so the comparison would fail.
    if (off + d.size() > joined.size()) joined.resize(off + d.size());
    joined.replace(off, d.size(), d);
  }
  EXPECT_EQ(joined.size(), payload.size());
  EXPECT_TRUE(joined == payload);
}

}  // namespace
}  // namespace bk::tun::stack::testing
