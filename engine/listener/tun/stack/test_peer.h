// Test helpers: a stack on a socketpair device driven by a fake clock, and
// a scripted TCP client that crafts segments and parses the answers.
#pragma once

#include "engine/listener/tun/stack/checksum.h"
#include "engine/listener/tun/stack/packet.h"
#include "engine/listener/tun/stack/stack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace bk::tun::stack::testing {

namespace asio = boost::asio;

// One parsed packet. Only the struct that matches ip.protocol is filled in; for a fragment or
// another protocol tcp, udp and icmp keep their initial state.
struct Received {
  std::vector<uint8_t> raw;
  IpPacket ip;
  TcpSegment tcp;
  UdpDatagram udp;
  IcmpMessage icmp;
};

// Runs the stack on a single thread and acts as its handler. The stored shared pointers keep
// streams and flows open until a test clears them.
class StackHarness : public StackHandler {
 public:
  explicit StackHarness(StackOptions o = {}) {
    auto pair = MakeSocketPairDevice(ioc.get_executor());
    EXPECT_TRUE(pair.has_value());
    peer = pair->second;
    // Replaces whatever clock the caller set; this must happen before the options are copied and
    // the stack is built.
    o.clock = &clock;
    options = o;
    stack = std::make_unique<Stack>(ioc.get_executor(), std::move(pair->first), *this, o);
    stack->Start();
    Pump();
  }
  ~StackHarness() override {
    // Handles go first, because dropping the last one closes its connection, which should happen
    // while the stack exists. The poll then runs handlers left over from the teardown before the
    // peer socket is closed.
    streams.clear();
    flows.clear();
    stack.reset();
    ioc.poll();
    ::close(peer);
  }

  void NewConnection(std::shared_ptr<TcpStream> s) override { streams.push_back(std::move(s)); }
  void NewPacketFlow(std::shared_ptr<UdpFlow> f) override { flows.push_back(std::move(f)); }
  Result<std::unique_ptr<EchoRoute>> PrepareEcho(const EchoFlow& flow, EchoReply reply) override {
    echo_flows.push_back(flow);
    if (echo_factory) return echo_factory(flow, std::move(reply));
    // Without a factory the result is a success that holds a null route, not an error.
    return std::unique_ptr<EchoRoute>();
  }

  // Runs ready handlers without blocking and without moving the clock. The restart is needed
  // because a context that ran out of work stays stopped and would ignore later polls; the
  // repeated rounds pick up socket readiness caused by earlier ones.
  void Pump() {
    for (int i = 0; i < 8; ++i) {
      ioc.poll();
      ioc.restart();
    }
  }
  // Pumps after every packet, so the stack handles each one before the next is sent.
  void Send(const std::vector<uint8_t>& p) {
    ASSERT_EQ(::send(peer, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    Pump();
  }
  // Returns the oldest waiting packet, or nothing if there is none. The buffer exceeds the
  // 65535-byte limit of an IPv4 packet, so nothing is cut off.
  std::optional<Received> Recv() {
    Pump();
    Received r;
    r.raw.resize(70000);
    ssize_t n = ::recv(peer, r.raw.data(), r.raw.size(), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    r.raw.resize(static_cast<std::size_t>(n));
    EXPECT_TRUE(ParseIp(r.raw, r.ip));
    if (r.ip.fragment) {
      // left to the test
    } else if (r.ip.protocol == kProtoTcp) {
      EXPECT_TRUE(ParseTcp(r.ip, r.tcp));
    } else if (r.ip.protocol == kProtoUdp) {
      EXPECT_TRUE(ParseUdp(r.ip, r.udp));
    } else if (r.ip.protocol == kProtoIcmp || r.ip.protocol == kProtoIcmpV6) {
      EXPECT_TRUE(ParseIcmp(r.ip, r.icmp));
    }
    return r;
  }
  std::vector<Received> RecvAll() {
    std::vector<Received> out;
    while (auto r = Recv()) out.push_back(std::move(*r));
    return out;
  }
  void Advance(Duration d) {
    // Lets pending work arm its timers at the old time before the clock jumps; the second pump
    // runs what has come due.
    Pump();
    clock.Advance(d);
    Pump();
  }
  template <class F>
  void Run(F&& f) {
    // Returns even if the coroutine is still suspended. It then resumes in a later Pump, so
    // whatever it captures by reference must live that long.
    async::Spawn(ioc.get_executor(), std::forward<F>(f));
    Pump();
  }

  asio::io_context ioc;
  FakeClock clock;
  int peer = -1;
  StackOptions options;
  std::unique_ptr<Stack> stack;
  std::vector<std::shared_ptr<TcpStream>> streams;
  std::vector<std::shared_ptr<UdpFlow>> flows;
  std::vector<EchoFlow> echo_flows;
  std::function<Result<std::unique_ptr<EchoRoute>>(const EchoFlow&, EchoReply)> echo_factory;
};

// The client side of one TCP connection, as a kernel would play it.
struct TcpClient {
  Endpoint src{IpAddress::Parse("10.0.0.2"), 40000};
  Endpoint dst{IpAddress::Parse("1.2.3.4"), 80};
  uint32_t iss = 1000;
  uint32_t snd_nxt = 1000;  // next sequence number we send
  uint32_t rcv_nxt = 0;     // next byte expected from the stack
  uint16_t window = 65535;
  int wscale = -1;
  bool sack = false;
  bool ts = false;
  uint32_t ts_ecr = 1;  // echo of the stack's last TSval

  // Takes any numbers, valid or not, and leaves the counters alone, so a test can forge stray or
  // out-of-window segments.
  std::vector<uint8_t> Segment(uint8_t flags, uint32_t seq, uint32_t ack, std::span<const uint8_t> payload = {},
                               std::vector<std::pair<uint32_t, uint32_t>> sacks = {}) const {
    TcpHeaderFields h;
    h.src_port = src.port;
    h.dst_port = dst.port;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    // Written as it stands, without scaling. With wscale 7, 65535 means 65535 * 128 = 8388480
    // bytes to the stack once the handshake is done.
    h.window = window;
    if (flags & kTcpSyn) {
      h.mss = 1460;
      h.wscale = wscale;
      h.sack_permitted = sack;
    }
    if (ts) {
      h.timestamp = true;
      h.ts_val = 100;
      // The SYN has no stamp of the stack to echo yet.
      h.ts_ecr = (flags & kTcpSyn) ? 0 : ts_ecr;
    }
    h.sack_count = static_cast<uint8_t>(sacks.size());
    for (std::size_t i = 0; i < sacks.size(); ++i) h.sack[i] = sacks[i];
    // Allocates room for the largest headers, then shrinks to the length that BuildTcp reports.
    std::vector<uint8_t> out(kMaxTcpHeaders + payload.size());
    out.resize(BuildTcp(out.data(), src.addr, dst.addr, h, payload));
    return out;
  }
  std::vector<uint8_t> Syn() const { return Segment(kTcpSyn, iss, 0); }
  std::vector<uint8_t> Ack() const { return Segment(kTcpAck, snd_nxt, rcv_nxt); }
  std::vector<uint8_t> Data(std::string_view s) {
    auto p = Segment(kTcpAck | kTcpPsh, snd_nxt, rcv_nxt,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    snd_nxt += static_cast<uint32_t>(s.size());
    return p;
  }
  std::vector<uint8_t> Fin() {
    auto p = Segment(kTcpFin | kTcpAck, snd_nxt, rcv_nxt);
    // A FIN takes one sequence number although it carries no data.
    snd_nxt += 1;
    return p;
  }
};

// A view, not a copy: the string must outlive every use of the span.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace bk::tun::stack::testing
