/*
 * Checks the multiplex wrapper from option decoding through to live traffic on loopback. FakeProxy
 * stands in for the wrapped outbound, counting dials and closes and sending each connection to one
 * port, where MuxServer unpacks the streams. The first three tests only inspect the built wrapper
 * and its client options, while the last runs TCP, UDP, statistics, only-tcp and Close in one
 * coroutine. Its counts build on each other, so the order of its steps matters.
 */
#include "engine/adapter/outbound/singmux/singmux.h"

#include "engine/common/net/test_util.h"
#include "engine/transport/mux/server.h"
#include "engine/tunnel/statistic/manager.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::outbound {
namespace {

namespace asio = boost::asio;
using net::testing::Bytes;
using net::testing::RunCo;

const net::IpAddr kLo = net::IpAddr::V4(127, 0, 0, 1);

// An outbound whose every connection goes to one loopback port, as a proxy
// outbound goes to its server.
class FakeProxy final : public Base {
 public:
  // Options is static because it runs before the Base part of the object exists.
  FakeProxy(std::uint16_t port, bool udp) : Base(Options(port, udp)), port_(port) {}
  static BaseOption Options(std::uint16_t port, bool udp) {
    BaseOption o;
    o.Name = "fake";
    o.Addr = "127.0.0.1:" + std::to_string(port);
    o.Type = constant::AdapterType::Socks5;
    o.UDP = udp;
    return o;
  }
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, MetadataPtr m) override {
    ++dials;
    // Records what the wrapper asked for; the connection itself goes to port_ whatever the
    // destination.
    last_destination = m->RemoteAddress();
    auto c = co_await net::DialTcp(net::AddrPort(kLo, port_));
    if (!c) co_return Fail(c.error());
    co_return NewConn(*c, *this);
  }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, MetadataPtr) override {
    // A recognisable error, by which the only-tcp case proves that the call arrived here and not
    // at the client.
    co_return Fail("fake: own udp");
  }
  Status Close() override {
    ++closes;
    return Ok();
  }
  std::atomic<int> dials{0}, closes{0};
  std::string last_destination;

 private:
  std::uint16_t port_;
};

// A mux server on loopback that relays TCP to loopback targets and echoes UDP.
struct MuxServer {
  // Null until Start has run, so Start must be awaited before Port is called.
  std::shared_ptr<net::TcpListener> l;
  asio::awaitable<void> Start() {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which Port then reports.
    l = net::TcpListener::Listen(ex, net::AddrPort(kLo, 0)).value();
    asio::co_spawn(ex, Loop(l), asio::detached);
  }
  // Static, with the listener passed by value, so the loop keeps the listener alive without
  // depending on the MuxServer object. A failed Accept, as after the listener is closed, ends it.
  static asio::awaitable<void> Loop(std::shared_ptr<net::TcpListener> l) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // The lambda is handed over uncalled, so Asio keeps its capture alive for as long as the
      // coroutine runs.
      asio::co_spawn(ex, [c = *c]() -> asio::awaitable<void> { (void)co_await transport::mux::ServeConn(c, {}); },
                     asio::detached);
    }
  }
  std::uint16_t Port() const { return l->Addr()->AddrPort()->Port(); }
};

// Takes the same route as a proxy entry: YAML text to a value, then decoding and wrapping. The key
// normalizer is what lets the tests write max_streams for max-streams.
Result<ProxyAdapterPtr> Wrap(const std::string& yaml, ProxyAdapterPtr a) {
  structure::Decoder d(structure::DecoderOptions{"proxy", true, &structure::DefaultKeyNormalizer()});
  BK_TRY(auto v, structure::FromYaml(YAML::Load(yaml)));
  return WrapMultiplexValue(d, v, std::move(a));
}

// Port 1 is never dialled here, since building a wrapper opens no connection.
TEST(SingMux, OptionsDecideWhetherAndHowToWrap) {
  auto fake = std::make_shared<FakeProxy>(1, false);
  // Absent, not a mapping, or disabled: the adapter itself.
  EXPECT_EQ(Wrap("just text", fake).value(), fake);
  EXPECT_EQ(Wrap("{enabled: false, protocol: smux}", fake).value(), fake);
  EXPECT_EQ(NewSingMux(SingMuxOption{}, fake).value(), fake);

  // The protocol name is checked while wrapping, so the mistake shows up before any dial.
  auto bad = Wrap("{enabled: true, protocol: quic}", fake);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown protocol: quic");

  auto w = Wrap("{enabled: true, protocol: yamux, max_streams: 4, padding: true}", fake).value();
  auto mux = std::dynamic_pointer_cast<SingMux>(w);
  ASSERT_TRUE(mux);
  const auto& o = mux->MuxClient()->Options();
  EXPECT_EQ(o.protocol, transport::mux::Protocol::kYamux);
  EXPECT_EQ(o.max_streams, 4);
  EXPECT_TRUE(o.padding);
  EXPECT_EQ(o.tcp_timeout, std::chrono::seconds(5));
  // The empty protocol is h2mux, and no stream limits mean min-streams 8.
  auto def = std::dynamic_pointer_cast<SingMux>(Wrap("{enabled: true}", fake).value());
  EXPECT_EQ(def->MuxClient()->Options().protocol, transport::mux::Protocol::kH2Mux);
  EXPECT_EQ(def->MuxClient()->Options().min_streams, 8);
}

// A bare number counts as megabits: "100" is 100 * 1000000 / 8 = 12500000 bytes per second, the
// same as "100 Mbps". "50 MBps" is already in bytes, giving 50000000. Text without a number yields
// 0 and leaves the enabled flag set.
TEST(SingMux, BrutalRates) {
  auto fake = std::make_shared<FakeProxy>(1, false);
  struct Case {
    const char* up;
    std::uint64_t bps;
  };
  for (const Case& c : {Case{"100", 12500000}, Case{"100 Mbps", 12500000}, Case{"50 MBps", 50000000}, Case{"fast", 0}}) {
    SingMuxOption o;
    o.Enabled = true;
    o.BrutalOpts = {true, c.up, c.up};
    auto mux = std::dynamic_pointer_cast<SingMux>(NewSingMux(o, fake).value());
    EXPECT_EQ(mux->MuxClient()->Options().brutal.send_bps, c.bps) << c.up;
    EXPECT_EQ(mux->MuxClient()->Options().brutal.receive_bps, c.bps) << c.up;
    EXPECT_TRUE(mux->MuxClient()->Options().brutal.enabled);
  }
}

// The fake is built without UDP, so only-tcp passes on its false, while full multiplexing reports
// true.
TEST(SingMux, KeepsTheWrappedIdentity) {
  auto fake = std::make_shared<FakeProxy>(1, false);
  struct Case {
    bool only_tcp;
    bool want_udp;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SingMuxOption o;
    o.Enabled = true;
    o.OnlyTcp = c.only_tcp;
    auto w = NewSingMux(o, fake).value();
    EXPECT_EQ(w->SupportUDP(), c.want_udp) << c.only_tcp;
    EXPECT_EQ(w->Name(), "fake");
    EXPECT_EQ(w->Type(), constant::AdapterType::Socks5);
    EXPECT_EQ(w->Addr(), fake->Addr());
    EXPECT_EQ(w->MarshalJSON().value(), fake->MarshalJSON().value());
    EXPECT_TRUE(w->ProxyInfo().SMUX);
    // The flag is set on the wrapper's own copy of the info, so the wrapped outbound stays
    // unmarked.
    EXPECT_FALSE(fake->ProxyInfo().SMUX);
  }
}

// TCP and UDP travel as streams of one connection that the wrapped outbound
// opened; only-tcp hands UDP to the wrapped outbound; Close resets the pool
// and closes the wrapped outbound.
TEST(SingMux, DialsThroughTheWrappedOutbound) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxServer srv;
    co_await srv.Start();
    // Serves a single connection with a single read, which is enough for the "hello" exchange.
    auto echo = net::TcpListener::Listen(ex, net::AddrPort(kLo, 0)).value();
    asio::co_spawn(
        ex,
        [echo]() -> asio::awaitable<void> {
          auto c = co_await echo->Accept();
          if (!c) co_return;
          std::array<std::byte, 64> b;
          auto n = co_await (*c)->Read(b);
          if (n) (void)co_await net::WriteAll(**c, std::span(b).first(*n));
          (void)(*c)->Close();
        },
        asio::detached);

    auto fake = std::make_shared<FakeProxy>(srv.Port(), false);
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = "smux";
    // Leaves room for the TCP and the UDP stream on the same connection; the dial count of 1 below
    // relies on it.
    o.MaxStreams = 8;
    auto w = NewSingMux(o, fake).value();
    auto ctx = Context::Background();

    auto m = std::make_shared<constant::Metadata>();
    // Host stays empty, so the wrapper falls back to the IP as its destination.
    m->DstIP = kLo;
    m->DstPort = echo->Addr()->AddrPort()->Port();
    auto c = co_await w->DialContext(ctx, m);
    // ASSERT macros use a plain return, which a coroutine may not contain, hence EXPECT followed
    // by co_return.
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"fake"}));
    EXPECT_TRUE(co_await net::WriteAll(**c, Bytes("hello")));
    std::array<std::byte, 5> back;
    EXPECT_TRUE(co_await net::ReadFull(**c, back));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), 5), "hello");

    auto um = std::make_shared<constant::Metadata>();
    um->NetWork = constant::NetWork::UDP;
    // Nothing has to listen at this address, because the mux server echoes the datagram itself.
    um->DstIP = net::IpAddr::V4(127, 0, 0, 53);
    um->DstPort = 53;
    auto pc = co_await w->ListenPacketContext(ctx, um);
    EXPECT_TRUE(pc.has_value());
    if (pc) {
      EXPECT_TRUE((co_await (*pc)->WriteTo(Bytes("q"), um->UDPAddr())).has_value());
      std::array<std::byte, 8> buf;
      auto r = co_await (*pc)->ReadFrom(buf);
      // A failed read counts as 0 bytes, so it fails the check instead of reading an empty result.
      EXPECT_EQ(r ? r->n : 0, 1u);
      EXPECT_EQ((*pc)->Chains(), (constant::Chain{"fake"}));
      (void)(*pc)->Close();
    }
    // One underlying connection carried both, opened to the mux address.
    EXPECT_EQ(fake->dials.load(), 1);
    EXPECT_EQ(fake->last_destination, std::string(kMuxDestination));

    // With statistic, the underlying connection is listed; its bytes are the
    // carried streams' and stay out of the totals.
    auto before = statistic::DefaultManager().Total().first;
    // Taken just before the second wrapper dials, so that its underlying connection accounts for
    // the one extra entry.
    auto listed = statistic::DefaultManager().Connections();
    SingMuxOption counted = o;
    counted.Statistic = true;
    // A new wrapper has a client and pool of its own, so it cannot reuse the first connection and
    // must dial again with the tracker in place.
    auto cw = NewSingMux(counted, fake).value();
    auto cc = co_await cw->DialContext(ctx, m);
    EXPECT_TRUE(cc.has_value());
    EXPECT_EQ(statistic::DefaultManager().Connections(), listed + 1);
    if (cc) {
      // Nothing is read back: the echo coroutine has already served its one connection.
      EXPECT_TRUE(co_await net::WriteAll(**cc, Bytes("counted")));
      (void)(*cc)->Close();
    }
    EXPECT_EQ(statistic::DefaultManager().Total().first, before);
    (void)cw->Close();

    // Changing o does not touch w, whose client received its settings when it was built.
    o.OnlyTcp = true;
    auto tcp_only = NewSingMux(o, fake).value();
    auto own = co_await tcp_only->ListenPacketContext(ctx, um);
    EXPECT_FALSE(own.has_value());
    if (!own) {
      EXPECT_EQ(own.error().Message(), "fake: own udp");
    }

    (void)(*c)->Close();
    EXPECT_TRUE(w->Close().has_value());
    // One close came from cw and one from w; tcp_only is still open at this point.
    EXPECT_EQ(fake->closes.load(), 2);
    auto mux = std::dynamic_pointer_cast<SingMux>(w);
    EXPECT_EQ(mux->MuxClient()->NumConnections(), 0u);
    (void)tcp_only->Close();
    (void)srv.l->Close();
    (void)echo->Close();
  }());
}

}  // namespace
}  // namespace bk::outbound
