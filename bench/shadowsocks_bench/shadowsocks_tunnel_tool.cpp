// A tunnel forward through the Shadowsocks outbound: every TCP connection
// accepted on 127.0.0.1:<listen> goes to 127.0.0.1:<target> through the
// Shadowsocks server at 127.0.0.1:<server>. Used by the iperf3 script.
// Usage: shadowsocks_tunnel_tool <listen> <server> <method> <password> <target> [workers]
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;
using namespace bk;

namespace {

// Runs a loopback forwarder until it is killed. main builds one outbound that all connections
// share and starts AcceptLoop on worker 0; the loop gives each accepted socket to the next worker,
// where Serve dials the target through the outbound and relays both ways. A failed dial is printed
// and closes only that client's connection.
asio::awaitable<void> Serve(std::shared_ptr<outbound::ShadowSocks> ss, net::ConnPtr in, std::uint16_t target) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
  m->DstPort = target;
  auto out = co_await ss->DialContext(Context::Background(), m);
  if (!out) {
    std::fprintf(stderr, "dial: %s\n", out.error().Message().c_str());
    (void)in->Close();
    co_return;
  }
  net::ConnPtr b = *out;
  co_await net::Relay(in, b);
}

asio::awaitable<void> AcceptLoop(async::Runtime& rt, asio::ip::tcp::acceptor& acc,
                                 std::shared_ptr<outbound::ShadowSocks> ss, std::uint16_t target) {
  for (;;) {
    // The worker is chosen before the accept because the new socket is tied to the context passed
    // in. Serve is then spawned on that same worker, so a connection's socket and coroutine share
    // one context.
    auto& worker = rt.Next();
    // as_tuple delivers a failure in ec instead of throwing, which would end the loop.
    auto [ec, s] = co_await acc.async_accept(worker, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    auto conn = std::make_shared<net::TcpConn>(std::move(s));
    async::Spawn(worker.get_executor(), Serve(ss, conn, target));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program name, so five required arguments make six.
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <listen> <server> <method> <password> <target> [workers]\n", argv[0]);
    return 2;
  }
  auto listen = static_cast<std::uint16_t>(std::atoi(argv[1]));
  outbound::ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[2]);
  o.Cipher = argv[3];
  o.Password = argv[4];
  auto target = static_cast<std::uint16_t>(std::atoi(argv[5]));
  std::size_t workers = argc > 6 ? static_cast<std::size_t>(std::atoi(argv[6])) : 1;
  auto ss = outbound::NewShadowSocks(o);
  if (!ss) {
    std::fprintf(stderr, "%s\n", ss.error().Message().c_str());
    return 1;
  }
  async::Runtime rt(workers, 1);
  asio::ip::tcp::acceptor acc(rt.Worker(0), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), listen));
  async::Spawn(rt.Worker(0).get_executor(), AcceptLoop(rt, acc, *ss, target));
  // The acceptor's constructor has already bound the port and begun listening, so a script may
  // connect once it sees this line. The flush matters when stdout is a pipe, where the text would
  // otherwise stay in the buffer.
  std::printf("ready\n");
  std::fflush(stdout);
  // pause() returns after a handled signal, hence the loop. Staying here also keeps the runtime,
  // acceptor and outbound alive.
  for (;;) pause();
}
