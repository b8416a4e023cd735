// The multiplex outbound end to end: DIRECT carries the multiplexed
// connections to our mux server on loopback, which relays each stream to
// nginx. The mux address's name resolves to the server through the direct
// resolver hook.
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/singmux/singmux.h"
#include "engine/common/net/test_util.h"
#include "engine/component/dialer/resolver.h"
#include "engine/transport/mux/server.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <random>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk {
namespace {

namespace asio = boost::asio;
using net::awaitable;
using net::testing::Bytes;
using net::testing::RunCo;

// The mux server listens where the mux address's port points, on a
// loopback address of this process's own (tests run in parallel processes).
net::IpAddr MuxIp() {
  static const net::IpAddr ip = [] {
    auto pid = static_cast<unsigned>(getpid());
    return net::IpAddr::V4(127, 44, static_cast<std::uint8_t>(pid / 250 % 250 + 1),
                           static_cast<std::uint8_t>(pid % 250 + 1));
  }();
  return ip;
}

class FixedResolver final : public dialer::Resolver {
 public:
  awaitable<Result<std::vector<net::IpAddr>>> LookupIP(ContextPtr, std::string host, dialer::Family) override {
    if (host == net::SplitHostPort(outbound::kMuxDestination)->first) co_return std::vector<net::IpAddr>{MuxIp()};
    co_return Failf("no such host: {}", host);
  }
};

std::string RandomBody(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

awaitable<std::string> Get(constant::ProxyAdapter& a, std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
  m->DstPort = port;
  auto c = co_await a.DialContext(Context::Background(), m);
  if (!c) co_return "dial: " + c.error().Message();
  const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (!co_await net::WriteAll(**c, Bytes(req))) co_return "write failed";
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  (void)(*c)->Close();
  co_return out;
}

struct Variant {
  const char* name;
  const char* protocol;
  bool padding;
};

class MuxOutboundE2E : public ::testing::TestWithParam<Variant> {
 protected:
  static void SetUpTestSuite() {
    body_ = RandomBody(1 << 20);
    auto p = support::Peer::Start(support::NginxPeer(body_));
    if (!p) {
      start_error_ = p.error().Message();
      return;
    }
    nginx_ = std::move(*p);
  }
  static void TearDownTestSuite() { nginx_.reset(); }
  void SetUp() override {
    if (!nginx_) GTEST_SKIP() << "nginx did not start: " << start_error_;
    auto l = net::TcpListener::Listen(io_.get_executor(), net::AddrPort(MuxIp(), 444));
    if (!l) GTEST_SKIP() << "cannot listen on the mux port: " << l.error().Message();
    mux_ = *l;
    dialer::SetDirectHostResolver(std::make_shared<FixedResolver>());
    asio::co_spawn(io_, Serve(mux_, &accepted_), asio::detached);
  }
  void TearDown() override {
    dialer::SetDirectHostResolver(nullptr);
    if (mux_) (void)mux_->Close();
    io_.restart();
    io_.poll();
  }
  static awaitable<void> Serve(std::shared_ptr<net::TcpListener> l, std::atomic<int>* accepted) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++*accepted;
      asio::co_spawn(ex, [c = *c]() -> awaitable<void> { (void)co_await transport::mux::ServeConn(c, {}); },
                     asio::detached);
    }
  }

  asio::io_context io_;
  std::shared_ptr<net::TcpListener> mux_;
  std::atomic<int> accepted_{0};
  static inline std::unique_ptr<support::Peer> nginx_;
  static inline std::string body_;
  static inline std::string start_error_;
};

// Eight requests at once for a 1 MiB page come back whole over two
// connections (four streams each); the wrapper reports itself as DIRECT.
TEST_P(MuxOutboundE2E, ConcurrentRequestsThroughDirect) {
  const auto v = GetParam();
  outbound::SingMuxOption o;
  o.Enabled = true;
  o.Protocol = v.protocol;
  o.Padding = v.padding;
  o.MaxStreams = 4;
  auto w = outbound::NewSingMux(o, outbound::NewDirect()).value();
  EXPECT_EQ(w->Name(), "DIRECT");
  EXPECT_TRUE(w->ProxyInfo().SMUX);

  constexpr int kRequests = 8;
  std::vector<std::string> got(kRequests);
  const auto port = nginx_->Port();
  RunCo(io_, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    for (int i = 0; i < kRequests; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            got[i] = co_await Get(*w, port);
            ++done;
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    for (int i = 0; i < 20000 && done < kRequests; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(done, kRequests);
    (void)mux_->Close();
    (void)w->Close();
  }());
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(got[i].rfind("HTTP/1.1 200 OK", 0), 0u) << i << ": " << got[i].substr(0, 200);
    EXPECT_TRUE(got[i].ends_with(body_)) << i << ": " << got[i].size() << " bytes";
  }
  EXPECT_EQ(accepted_.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxOutboundE2E,
                         ::testing::Values(Variant{"smux", "smux", false}, Variant{"yamux", "yamux", false},
                                           Variant{"h2mux", "h2mux", false}, Variant{"h2mux_padded", "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bk
