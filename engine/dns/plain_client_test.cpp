/*
 * Runs PlainClient against a loopback upstream that lives on its own thread. The client runs on
 * the fixture's separate io_context, which Run drives in short slices so that a test can advance a
 * fake clock or cancel the context in between. The upstream's UDP side sends a wrong id and then a
 * truncated answer, which leads the client through its id check and on to the TCP side; atomic
 * counters show which transports were asked.
 */
#include "engine/dns/plain_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// A loopback upstream: UDP answers are truncated (after one reply with a
// wrong id) or withheld; TCP answers carry one TXT record.
struct FakeUpstream {
  asio::io_context io;
  // Port 0 lets the system pick a free port.
  asio::ip::udp::socket udp{io, {asio::ip::make_address("127.0.0.1"), 0}};
  // Takes the port number UDP was given, because the client retries over TCP at the same address.
  // This member must therefore stay declared after udp.
  asio::ip::tcp::acceptor tcp{io, {asio::ip::make_address("127.0.0.1"), udp.local_endpoint().port()}};
  bool silent_udp = false;
  // Counted on the server thread and read by the test thread, hence atomic.
  std::atomic<int> udp_queries{0}, tcp_queries{0};
  std::thread thread;

  // Both serving coroutines are queued before the thread starts, so run() finds work and does not
  // return at once.
  FakeUpstream() {
    asio::co_spawn(io, ServeUdp(), asio::detached);
    asio::co_spawn(io, ServeTcp(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  // The thread must be joined before the sockets and io are destroyed, since it uses them.
  ~FakeUpstream() {
    io.stop();
    thread.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(udp.local_endpoint().port()); }

  // Sends two replies per query. The client has to skip the first by its id and act on the second;
  // in silent mode the query is counted and left unanswered.
  async::awaitable<void> ServeUdp() {
    std::vector<std::uint8_t> buf(4096);
    while (true) {
      asio::ip::udp::endpoint from;
      std::size_t n = co_await udp.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      ++udp_queries;
      if (silent_udp) continue;
      auto q = Message::Unpack(std::span(buf.data(), n)).value();
      Message other = q.Reply();
      // For the tests' id 4242 this sends 4243; the cast wraps 65535 to 0.
      other.header.id = static_cast<std::uint16_t>(q.header.id + 1);
      co_await udp.async_send_to(asio::buffer(other.Pack().value()), from, asio::use_awaitable);
      Message r = q.Reply();
      r.header.truncated = true;
      co_await udp.async_send_to(asio::buffer(r.Pack().value()), from, asio::use_awaitable);
    }
  }
  // Serves one query per connection and one connection at a time; the socket closes when s leaves
  // scope.
  async::awaitable<void> ServeTcp() {
    while (true) {
      auto s = co_await tcp.async_accept(asio::use_awaitable);
      ++tcp_queries;
      std::uint8_t len[2];
      co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
      std::vector<std::uint8_t> body(len[0] << 8 | len[1]);
      co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
      auto q = Message::Unpack(body).value();
      Message r = q.Reply();
      // Four strings of 250 bytes, each with its length byte, make 1004 bytes of text data, more
      // than a classic 512-byte UDP answer holds.
      r.answer.push_back(RR::MakeTXT(q.question[0].name, 60, std::vector<std::string>(4, std::string(250, 'x'))));
      auto wire = r.Pack().value();
      std::uint8_t out_len[2] = {static_cast<std::uint8_t>(wire.size() >> 8), static_cast<std::uint8_t>(wire.size())};
      co_await asio::async_write(s, asio::buffer(out_len), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(wire), asio::use_awaitable);
    }
  }
};

// Refuses TCP dials, passes UDP on.
class NoTcpDialer : public DnsDialer {
 public:
  // Failing the TCP dial while UDP works is what brings the client to its TruncatedAnswerError
  // path.
  async::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                     std::string address) override {
    if (network == "tcp") co_return Fail("dial tcp " + address + ": connection refused");
    co_return co_await plain->DialContext(ctx, network, address);
  }
  DnsDialerPtr plain = NewPlainDnsDialer();
};

// Each test gets a new upstream, so the query counters start at zero.
struct PlainClientTest : ::testing::Test {
  FakeUpstream up;
  asio::io_context io;
  // Drives one exchange to its end and returns its result. between runs after a slice that brought
  // no result, on the same thread as the client, so it can touch the clock or the context without
  // racing the exchange.
  Result<Message> Run(PlainClient& c, ContextPtr ctx, std::function<void()> between = {}) {
    std::optional<Result<Message>> out;
    // An io_context that ran out of work stays stopped; without this a second Run in the same test
    // would do nothing.
    io.restart();
    Message q = Message::Query("big.example", type::kTXT, 4242);
    asio::co_spawn(io, c.ExchangeContext(ctx, q), [&](std::exception_ptr e, Result<Message> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    // At most 2000 slices of 2 ms, about 4 s of real time. That is below the client's 5 s limit,
    // so a timeout test needs the fake clock.
    for (int i = 0; i < 2000 && !out; ++i) {
      io.run_for(2ms);
      if (between && !out) between();
    }
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : Result<Message>(Fail("no result"));
  }
};

TEST_F(PlainClientTest, AddressForms) {
  // The dialer may be null here because Address does not dial. An empty network falls back to UDP.
  EXPECT_EQ(PlainClient("8.8.8.8:53", "", nullptr).Address(), "udp://8.8.8.8:53");
  EXPECT_EQ(PlainClient("[2001:db8::53]:53", "tcp-tls-ish", nullptr).Address(), "tcp://[2001:db8::53]:53");
  EXPECT_EQ(PlainClient("no-port", "udp", nullptr).Address(), "udp://:");
}

TEST_F(PlainClientTest, TruncatedUdpIsAskedOnceOverTcp) {
  PlainClient c(up.Addr(), "udp", NewPlainDnsDialer());
  auto r = Run(c, Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->header.truncated);
  EXPECT_EQ(r->header.id, 4242);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(up.udp_queries, 1);
  EXPECT_EQ(up.tcp_queries, 1);

  // With TCP from the start the UDP count must stay at 1, while the TCP count goes from 1 to 2.
  PlainClient t(up.Addr(), "tcp", NewPlainDnsDialer());
  ASSERT_TRUE(Run(t, Context::Background()));
  EXPECT_EQ(up.udp_queries, 1);
  EXPECT_EQ(up.tcp_queries, 2);
}

TEST_F(PlainClientTest, FailedTcpRetryKeepsTheTruncatedAnswer) {
  PlainClient c(up.Addr(), "udp", std::make_shared<NoTcpDialer>());
  auto r = Run(c, Context::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos);
  auto* t = r.error().As<TruncatedAnswerError>();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Answer().header.truncated);
}

TEST_F(PlainClientTest, SilentUpstreamTimesOutAfterFiveSeconds) {
  // Has to exist before the exchange starts its timer. With one second added after each slice, the
  // five-second limit passes within a few real milliseconds.
  ScopedFakeClock clock;
  up.silent_udp = true;
  PlainClient c(up.Addr(), "udp", NewPlainDnsDialer());
  auto r = Run(c, Context::Background(), [&] { clock->Advance(1s); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
}

TEST_F(PlainClientTest, CallerCancelEndsTheExchange) {
  up.silent_udp = true;
  PlainClient c(up.Addr(), "udp", NewPlainDnsDialer());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int rounds = 0;
  auto r = Run(c, ctx, [&, cancel = cancel] {
    // Cancelling on the third round reaches an exchange already under way, and the equality test
    // makes it happen once. The message checked below shows that the context's error replaced the
    // failed read's own.
    if (++rounds == 3) cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

}  // namespace
}  // namespace bk::dns
