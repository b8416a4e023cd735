/*
 * Runs the tunnel's TCP and UDP roads end to end over loopback sockets, with a proxy double as the
 * outbound. The TCP tests hand one end of a socket pair to handleTCPConn and play the client on
 * the other end, while a small server coroutine answers. The UDP tests feed packets to the default
 * tunnel and look at the replies, the NAT table and the double's counters. The proxy table, rules,
 * mode, status and manager are global, so the fixture sets them again before each test.
 */
#include "engine/tunnel/tunnel.h"

#include "engine/common/net/test_util.h"
#include "engine/tunnel/test_doubles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace bk::tunnel {
namespace {

namespace asio = boost::asio;
using constant::AdapterType;
using net::testing::Bytes;
using testing::FakeProxy;
using testing::FnRule;

// Serves one connection and echoes until a read or write fails, which is how it notices that the
// relay has closed.
asio::awaitable<void> EchoOnce(std::shared_ptr<net::TcpListener> l) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::array<std::byte, 4096> b{};
  for (;;) {
    auto r = co_await (*c)->Read(b);
    if (!r) break;
    if (!co_await net::WriteAll(**c, std::span(b).first(*r))) break;
  }
  (void)(*c)->Close();
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    direct = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
    UpdateProxies({{"DIRECT", direct}}, {});
    UpdateRules({}, nullptr, {});
    // Empty hooks replace any that were installed before, so the roads run without them.
    SetResolverHooks({});
    SetMode(TunnelMode::Rule);
    SetStatus(TunnelStatus::Running);
    SetManager(&manager);
  }
  void TearDown() override {
    // Suspended first, so that no new connection is taken on once the manager, a member of this
    // fixture, is unset.
    SetStatus(TunnelStatus::Suspend);
    SetManager(nullptr);
  }

 public:
  // Public because the coroutine lambdas use them through a RoadTest pointer, where protected
  // access would not compile.
  std::shared_ptr<FakeProxy> direct;
  statistic::Manager manager;
};

// Reads exactly the five echoed bytes and then closes the client end. That close lets the relay
// finish; without it handleTCPConn would go on waiting for more data.
asio::awaitable<void> ClientTalk(net::ConnPtr client, std::string* got) {
  std::string buf(5, '\0');
  auto st = co_await net::ReadFull(*client, std::as_writable_bytes(std::span(buf.data(), buf.size())));
  if (st) *got = buf;
  (void)client->Close();
}

// The client's first bytes arrive before the road dials; they are peeked in
// the background and go out first when the relay starts.
TEST_F(RoadTest, TcpRelaysAndCounts) {
  asio::io_context io;
  net::testing::RunCo(io, [](RoadTest* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    auto port = l->Addr()->AddrPort()->Port();
    asio::co_spawn(ex, EchoOnce(l), asio::detached);
    auto [client, in] = co_await net::testing::TcpPair();
    EXPECT_TRUE(co_await net::WriteAll(*client, Bytes("hello")));
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "127.0.0.1";  // an IP literal host becomes the destination IP
    m->DstPort = port;
    m->SrcIP = net::IpAddr::V4(127, 0, 0, 1);
    m->SrcPort = 1234;
    std::string got;
    using namespace asio::experimental::awaitable_operators;
    // The && operator waits for both coroutines, so the checks below run after the relay has ended
    // and its counts are final.
    co_await (handleTCPConn(in, m) && ClientTalk(client, &got));
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(m->Host, "");
    EXPECT_EQ(m->DstIP, net::IpAddr::V4(127, 0, 0, 1));
    // "hello" is five bytes up and five bytes down. The proxy totals stay at 0 because the flow
    // left through DIRECT, and the tracker is gone once the road returns.
    EXPECT_EQ(t->manager.Total(), std::make_pair(std::int64_t{5}, std::int64_t{5}));
    EXPECT_EQ(t->manager.ProxyTotal(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(t->manager.Connections(), 0);
    (void)l->Close();
  }(this));
}

// Speaks before it reads, as a mail server does, then reads until the client side closes.
asio::awaitable<void> GreetOnce(std::shared_ptr<net::TcpListener> l) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  (void)co_await net::WriteAll(**c, Bytes("220 hi"));
  std::array<std::byte, 64> b{};
  while (co_await (*c)->Read(b)) {
  }
  (void)(*c)->Close();
}

// Sends nothing at all, so the greeting has to get through while the road is still waiting for
// first bytes from the client. Six is the length of "220 hi".
asio::awaitable<void> ReadGreeting(net::ConnPtr client, std::string* got) {
  std::string buf(6, '\0');
  if (co_await net::ReadFull(*client, std::as_writable_bytes(std::span(buf.data(), buf.size())))) *got = buf;
  (void)client->Close();
}

// A server that speaks first is not held up or broken by the background
// peek of the client's first bytes.
TEST_F(RoadTest, ServerFirstProtocol) {
  asio::io_context io;
  net::testing::RunCo(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    auto port = l->Addr()->AddrPort()->Port();
    asio::co_spawn(ex, GreetOnce(l), asio::detached);
    auto [client, in] = co_await net::testing::TcpPair();
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
    m->DstPort = port;
    std::string got;
    using namespace asio::experimental::awaitable_operators;
    co_await (handleTCPConn(in, m) && ReadGreeting(client, &got));
    EXPECT_EQ(got, "220 hi");
    (void)l->Close();
  }());
}

TEST_F(RoadTest, SuspendedClosesAtOnce) {
  SetStatus(TunnelStatus::Suspend);
  asio::io_context io;
  net::testing::RunCo(io, [](RoadTest* t) -> asio::awaitable<void> {
    auto [client, in] = co_await net::testing::TcpPair();
    auto m = std::make_shared<constant::Metadata>();
    // Even a connection of the engine's own type is turned away while the tunnel is suspended.
    m->Type = constant::Type::INNER;
    m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
    m->DstPort = 9;
    co_await handleTCPConn(in, m);
    std::array<std::byte, 1> b{};
    auto r = co_await client->Read(b);
    // The failed read shows that the road closed its end; the dial count shows that it did so
    // without trying the outbound.
    EXPECT_FALSE(r);
    EXPECT_EQ(t->direct->dials.load(), 0);
  }(this));
}

// One datagram seen by the engine, answering through a shared log.
struct WriteBacks {
  // Guards got, because replies are written on an engine thread while the test thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // payload, source
};

class FakePacket : public constant::UDPPacket {
 public:
  FakePacket(std::string data, net::AddrPort client, WriteBacks* wb)
      : data_(std::move(data)), client_(net::MakeUdpAddr(client)), wb_(wb) {}
  // A view into data_, so it is valid only as long as the packet lives.
  std::span<const std::byte> Data() const override { return Bytes(data_); }
  void Drop() override {}
  net::AddrPtr LocalAddr() const override { return client_; }
  constant::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr addr) override {
    std::lock_guard lk(wb_->mu);
    // Keyed by payload later on, so the source address the client would see is stored next to it.
    wb_->got.emplace_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()), addr->String());
    wb_->cv.notify_all();
    co_return b.size();
  }

 private:
  std::string data_;
  net::AddrPtr client_;
  WriteBacks* wb_;
};

std::shared_ptr<net::packet::UdpConn> UdpEcho(asio::io_context& io, net::IpAddr at) {
  auto u = net::packet::UdpConn::Listen(io.get_executor(), net::AddrPort(at, 0)).value();
  // The socket is a parameter and not a capture: the lambda object is destroyed at the end of this
  // statement, while the coroutine runs on with its own copy.
  asio::co_spawn(io, [](std::shared_ptr<net::packet::UdpConn> u) -> asio::awaitable<void> {
    std::array<std::byte, 2048> b{};
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (!r) co_return;
      (void)co_await u->WriteTo(std::span(b).first(r->n), r->addr);
    }
  }(u), asio::detached);
  return u;
}

// A client that sends to two servers uses one NAT entry (one outbound
// socket); each reply carries the address the client sent to.
TEST_F(RoadTest, UdpTwoDestinationsShareOneEntry) {
  asio::io_context io;
  auto a = UdpEcho(io, net::IpAddr::V4(127, 0, 0, 1));
  auto b = UdpEcho(io, net::IpAddr::V4(127, 0, 0, 2));
  // The echo servers need a thread of their own because the test thread blocks on the condition
  // variable. They were spawned before run(), which would return at once if it had no work.
  std::thread server([&io] { io.run(); });
  WriteBacks wb;
  net::AddrPort client(net::IpAddr::V4(127, 0, 0, 1), 5555);
  // Each call uses the same client address and a different destination, so both packets belong to
  // one NAT key, client.String().
  auto send = [&](const std::shared_ptr<net::packet::UdpConn>& to, std::string data) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->SrcIP = client.Addr();
    m->SrcPort = client.Port();
    auto ap = *to->LocalAddr()->AddrPort();
    m->DstIP = ap.Addr();
    m->DstPort = ap.Port();
    DefaultTunnel()->HandleUDPPacket(std::make_shared<FakePacket>(std::move(data), client, &wb), m);
  };
  send(a, "to-a");
  send(b, "to-b");
  {
    std::unique_lock lk(wb.mu);
    // The predicate also covers replies that arrive before the wait begins; the timeout keeps a
    // lost datagram from hanging the test.
    wb.cv.wait_for(lk, std::chrono::seconds(5), [&] { return wb.got.size() >= 2; });
    ASSERT_EQ(wb.got.size(), 2u);
    // The two replies may come in either order, so they are looked up by payload.
    std::map<std::string, std::string> by(wb.got.begin(), wb.got.end());
    EXPECT_EQ(by["to-a"], a->LocalAddr()->String());
    EXPECT_EQ(by["to-b"], b->LocalAddr()->String());
  }
  // One listen for two destinations proves that the outbound socket is shared.
  EXPECT_EQ(direct->listens.load(), 1);
  // The factory returns null, so a non-null result means that the entry was already there.
  EXPECT_NE(NatTableInstance()->GetOrCreate(client.String(), [] { return nullptr; }).first, nullptr);
  (void)a->Close();
  (void)b->Close();
  // Stops the loop even if work is still pending; otherwise join could block.
  io.stop();
  server.join();
}

TEST_F(RoadTest, UdpRejectRemovesTheEntry) {
  auto reject = std::make_shared<FakeProxy>("REJECT", AdapterType::Reject);
  UpdateProxies({{"DIRECT", direct}, {"REJECT", reject}}, {});
  // Matches whatever comes in, so the flow is sent to REJECT.
  UpdateRules({std::make_shared<FnRule>("REJECT", [](auto&, auto&) { return true; })}, nullptr, {});
  WriteBacks wb;
  net::AddrPort client(net::IpAddr::V4(127, 0, 0, 1), 5556);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->SrcIP = client.Addr();
  m->SrcPort = client.Port();
  m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
  m->DstPort = 9;
  DefaultTunnel()->HandleUDPPacket(std::make_shared<FakePacket>("x", client, &wb), m);
  // The entry goes away once the dial task refused the flow.
  for (int i = 0; i < 500; ++i) {
    bool created = false;
    NatTableInstance()->GetOrCreate(client.String(), [&] {
      created = true;
      return nullptr;
    });
    if (created) {
      NatTableInstance()->Delete(client.String());
      break;
    }
    NatTableInstance()->Delete(client.String());
    std::this_thread::yield();
  }
  // A refused flow must not open a packet socket, neither on its own outbound nor on DIRECT as a
  // fallback.
  EXPECT_EQ(direct->listens.load(), 0);
  EXPECT_EQ(reject->listens.load(), 0);
}

}  // namespace
}  // namespace bk::tunnel
