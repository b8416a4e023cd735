// Handshakes per second through our HTTP (CONNECT) and SOCKS5 listeners on
// loopback, each ending in a hand-over to a dispatcher that dials a local
// origin.
#include "engine/adapter/inbound/listen_config.h"
#include "engine/listener/http/server.h"
#include "engine/listener/socks/server.h"
#include "engine/listener/testing/fake_tunnel.h"
#include "engine/listener/testing/http_upstream.h"
#include "engine/listener/testing/raw_client.h"

#include <benchmark/benchmark.h>

namespace bk::listener {
namespace {

namespace asio = boost::asio;

// Measures complete proxy handshakes, from a new client connection to the success reply. The
// fixture starts one HTTP and one SOCKS5 listener on the default runtime, both handing over to the
// same fake tunnel, plus an origin server as the target. F() builds it on first use and both
// benchmarks share it, each asking its own listener for the port.
struct Fixture {
  std::shared_ptr<testing::FakeTunnel> tunnel = std::make_shared<testing::FakeTunnel>();
  testing::HttpUpstream origin{[](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); }};
  http::ListenerPtr http;
  http::ListenerPtr socks;

  Fixture() {
    auto start = [](std::shared_ptr<testing::FakeTunnel> t, bool socks_kind) -> net::awaitable<Result<http::ListenerPtr>> {
      adapter::inbound::ListenConfig lc;
      config::AuthServer cfg;
      // Port 0 lets the system choose a free port, which Port() later reads back from the bound
      // address.
      cfg.Listen = "127.0.0.1:0";
      cfg.AuthStore = auth::NewAuthStore();
      if (socks_kind) co_return co_await socks::NewWithConfig(lc, cfg, t, {});
      co_return co_await http::NewWithConfig(lc, cfg, t, {});
    };
    auto ex = async::Runtime::Default().NextExecutor();
    // get() blocks until the listener is up, so its port is known once the fixture is built. It
    // must not run on the thread serving ex, which would then wait for itself.
    http = asio::co_spawn(ex, start(tunnel, false), asio::use_future).get().value();
    socks = asio::co_spawn(ex, start(tunnel, true), asio::use_future).get().value();
  }
  static std::uint16_t Port(const http::ListenerPtr& l) { return net::AddrPort::Parse(l->Address())->Port(); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_HttpConnectHandshake(benchmark::State& state) {
  auto port = Fixture::Port(F().http);
  auto req = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", F().origin.Port());
  for (auto _ : state) {
    testing::RawClient c(port);
    c.Send(req);
    auto got = c.ReadUntil("\r\n\r\n");
    if (got.find(" 200 ") == std::string::npos) state.SkipWithError("no 200");
  }
  state.SetItemsProcessed(state.iterations());
}
// Much of the work happens on the listener's threads while this one waits, so wall time is the
// figure that counts.
BENCHMARK(BM_HttpConnectHandshake)->UseRealTime();

void BM_Socks5ConnectHandshake(benchmark::State& state) {
  auto port = Fixture::Port(F().socks);
  auto up = F().origin.Port();
  std::string req{5, 1, 0, 1, 127, 0, 0, 1, char(up >> 8), char(up & 0xff)};
  for (auto _ : state) {
    testing::RawClient c(port);
    c.Send(std::string{5, 1, 0});
    // Takes the two-byte method answer off the stream, so that the next read starts at the connect
    // reply: 4 header bytes, 4 of IPv4 address and 2 of port.
    c.Read(2);
    c.Send(req);
    if (c.Read(10).size() != 10) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Socks5ConnectHandshake)->UseRealTime();

}  // namespace
}  // namespace bk::listener
