// Relays every TCP connection accepted on 127.0.0.1:<listen> to
// 127.0.0.1:<target> with the engine's relay. Used by the relay scripts.
// Usage: relay_tool <listen-port> <target-port> [workers] [--copy]
// --copy hides the sockets behind a wrapper so the pooled copy runs
// instead of splice.
#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace asio = boost::asio;
using namespace bk;

namespace {

// Accepts connections in one coroutine and spreads them over the runtime's workers, where Serve
// dials the target and relays until both sides are done. This flag is set while main reads its
// arguments, before the runtime exists, and is only read afterwards.
bool g_copy = false;

asio::awaitable<void> Serve(net::ConnPtr in, uint16_t target) {
  auto out = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), target));
  if (!out) {
    (void)in->Close();
    co_return;
  }
  net::ConnPtr a = in;
  net::ConnPtr b = *out;
  if (g_copy) {
    a = std::make_shared<net::testing::OpaqueConn>(a);
    b = std::make_shared<net::testing::OpaqueConn>(b);
  }
  co_await net::Relay(a, b);
}

asio::awaitable<void> AcceptLoop(async::Runtime& rt, asio::ip::tcp::acceptor& acc, uint16_t target) {
  for (;;) {
    auto& worker = rt.Next();
    // The socket is created on the chosen worker, and Serve is spawned on that same worker below.
    // as_tuple returns errors as a value instead of throwing, so one failed accept doesn't end the
    // loop.
    auto [ec, s] = co_await acc.async_accept(worker, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
      continue;
    }
    auto conn = std::make_shared<net::TcpConn>(std::move(s));
    async::Spawn(worker.get_executor(), Serve(conn, target));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port> [workers] [--copy]\n", argv[0]);
    return 2;
  }
  auto listen = static_cast<uint16_t>(std::atoi(argv[1]));
  auto target = static_cast<uint16_t>(std::atoi(argv[2]));
  std::size_t workers = 1;
  for (int i = 3; i < argc; i++) {
    if (std::strcmp(argv[i], "--copy") == 0) {
      g_copy = true;
    } else {
      // Any extra argument other than --copy counts as the number of workers, and the last one
      // given wins.
      workers = static_cast<std::size_t>(std::atoi(argv[i]));
    }
  }
  async::Runtime rt(workers, 1);
  asio::ip::tcp::acceptor acc(rt.Worker(0), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), listen));
  async::Spawn(rt.Worker(0).get_executor(), AcceptLoop(rt, acc, target));
  std::printf("ready\n");
  std::fflush(stdout);
  // pause() returns after a handled signal, hence the loop. main must not leave, because
  // AcceptLoop holds references to rt and acc.
  for (;;) pause();
}
