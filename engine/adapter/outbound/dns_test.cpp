/*
 * Exercises the DNS outbound end to end against a fake resolver installed as the default DNS
 * service. Queries go in as packed wire messages, either as datagrams or as length-prefixed frames
 * on a stream, and the answers are read back and decoded. The fake counts its calls and can hold
 * queries open, which makes the in-flight cap and the cleanup on close observable. Since the
 * service is a process-wide default, each test creates its own fake and removes it at the end.
 */
#include "engine/adapter/outbound/direct.h"

#include "engine/common/net/test_util.h"
#include "engine/dns/msg.h"
#include "engine/dns/relay.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace bk::outbound {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
// Background tasks (held queries, the stream relay) keep the io_context busy,
// so run each step only until it is done.
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Rethrowing from the completion handler carries the exception out of run_one and into the
    // test.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // One handler per turn, so the loop ends as soon as this task is done even if others still wait;
  // restart is needed because a context that ran out of work stays stopped.
  while (!out) {
    io.restart();
    io.run_one();
  }
  return std::move(*out);
}

// Answers every A query with 10.0.0.1; names starting with "hold" wait until
// released, so tests can keep queries in flight.
struct FakeDns {
  explicit FakeDns(asio::io_context& io) : release(io.get_executor(), 1) {
    auto h = [this](ContextPtr, const Message& q) -> async::awaitable<Result<Message>> {
      // Counted before the wait, so a held query already shows up in calls.
      ++calls;
      if (q.question[0].name.starts_with("hold")) co_await release.Receive();
      Message r = q.Reply();
      r.answer.push_back(RR::MakeA(q.question[0].name, 60, {10, 0, 0, 1}));
      co_return r;
    };
    dns::SetDefaultService(std::make_shared<dns::Service>(h));
  }
  // The handler captures this, so the service has to be withdrawn before calls and release are
  // destroyed.
  ~FakeDns() { dns::SetDefaultService(nullptr); }
  int calls = 0;
  // Has room for one token, and each token lets one held query continue.
  async::Channel<int> release;
};

std::vector<std::byte> Query(const std::string& name, std::uint16_t id) {
  auto wire = Message::Query(name, type::kA, id).Pack().value();
  auto b = std::as_bytes(std::span(wire));
  return {b.begin(), b.end()};
}

Message Decode(std::span<const std::byte> b) {
  return Message::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())).value();
}

TEST(DnsOutbound, AnswersDatagramsThroughTheEngineDnsAndKeepsTheAsker) {
  asio::io_context io;
  FakeDns fake(io);
  auto out = NewDnsWithOption({.Basic = {}, .Name = "dns-out"});
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Host = "example.org";
  auto pc = RunCo(io, out->ListenPacketContext(Context::Background(), m)).value();
  EXPECT_EQ(m->DstIP, net::IpAddr::V4(127, 0, 0, 2));
  EXPECT_EQ(static_cast<net::PacketConn*>(pc->Upstream())->LocalAddr()->String(), "127.0.0.1:53");
  EXPECT_EQ(pc->Chains(), (constant::Chain{"dns-out"}));

  // Stands for the client that sent the query; ReadFrom must return this same address with the
  // answer so the reply can be routed back.
  auto asker = net::MakeUdpAddr(net::AddrPort(net::IpAddr::V4(192, 0, 2, 7), 5353));
  auto q = Query("a.example", 77);
  EXPECT_EQ(RunCo(io, pc->WriteTo(q, asker)).value(), q.size());
  std::array<std::byte, 2048> buf{};
  auto r = RunCo(io, pc->ReadFrom(buf)).value();
  EXPECT_EQ(r.addr->String(), "192.0.2.7:5353");
  Message a = Decode(std::span(buf).first(r.n));
  EXPECT_EQ(a.header.id, 77);
  ASSERT_EQ(a.answer.size(), 1u);

  // Too large: reported as written, never asked.
  std::vector<std::byte> big(2049);
  EXPECT_EQ(RunCo(io, pc->WriteTo(big, asker)).value(), 2049u);
  EXPECT_EQ(fake.calls, 1);

  ASSERT_TRUE(pc->Close());
  EXPECT_TRUE(pc->Close());
  auto w = RunCo(io, pc->WriteTo(q, asker));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNetClosed()));
  auto rd = RunCo(io, pc->ReadFrom(buf));
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().Is(ErrNetClosed()));
}

TEST(DnsOutbound, CapsQueriesInFlightAndCloseReleasesWaitingAnswers) {
  asio::io_context io;
  FakeDns fake(io);
  auto out = NewDnsWithOption({.Basic = {}, .Name = "dns"});
  auto m = std::make_shared<constant::Metadata>();
  auto pc = RunCo(io, out->ListenPacketContext(Context::Background(), m)).value();
  auto asker = net::MakeUdpAddr(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 4000));
  auto q = Query("hold.example", 1);
  // Sends 74 queries with a cap of 64. The 10 over the cap still report their full size as
  // written, so a sender cannot tell that they were dropped; only the call count shows it.
  for (std::size_t i = 0; i < kDnsMaxInFlight + 10; ++i) {
    EXPECT_EQ(RunCo(io, pc->WriteTo(q, asker)).value(), q.size());
  }
  io.restart();
  io.poll();
  EXPECT_EQ(fake.calls, static_cast<int>(kDnsMaxInFlight));
  // Release all held queries: one answer fits the queue, the rest wait for a
  // reader until the close drops them.
  for (std::size_t i = 0; i < kDnsMaxInFlight; ++i) fake.release.TrySend(1), io.restart(), io.poll();
  ASSERT_TRUE(pc->Close());
  // Every answering task ends once the connection is closed.
  io.restart();
  // Returns only when no work is left, so an answering task that ignored the close would hang the
  // test here.
  io.run();
  EXPECT_EQ(fake.calls, static_cast<int>(kDnsMaxInFlight));
}

TEST(DnsOutbound, ServesLengthPrefixedQueriesOverAStream) {
  asio::io_context io;
  FakeDns fake(io);
  auto out = NewDnsWithOption({.Basic = {}, .Name = "dns"});
  auto c = RunCo(io, out->DialContext(Context::Background(), std::make_shared<constant::Metadata>())).value();
  // The second id goes over the same stream, which shows that one answer does not end it.
  for (std::uint16_t id : {5, 6}) {
    auto q = Query("s.example", id);
    // The length goes first, high byte before low: 300 bytes would be sent as 1 and 44.
    std::vector<std::byte> framed{std::byte(q.size() >> 8), std::byte(q.size() & 0xff)};
    framed.insert(framed.end(), q.begin(), q.end());
    ASSERT_TRUE(RunCo(io, net::WriteAll(*c, framed)));
    std::array<std::byte, 2> head{};
    ASSERT_TRUE(RunCo(io, net::ReadFull(*c, head)));
    // Reverses the prefix, as the shift binds tighter than the or: 1 and 44 give 256 + 44 = 300.
    std::vector<std::byte> body(std::to_integer<std::size_t>(head[0]) << 8 | std::to_integer<std::size_t>(head[1]));
    ASSERT_TRUE(RunCo(io, net::ReadFull(*c, body)));
    EXPECT_EQ(Decode(body).header.id, id);
  }
  // Closing the near end ends the relay task.
  ASSERT_TRUE(c->Close());
  io.restart();
  // Comes back only if the relay task noticed the close and finished.
  io.run();
}

}  // namespace
}  // namespace bk::outbound
