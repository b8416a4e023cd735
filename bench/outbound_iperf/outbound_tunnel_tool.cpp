// A tunnel forward through the HTTP, SOCKS5 or SSH outbound: every TCP
// connection accepted on 127.0.0.1:<listen> goes to 127.0.0.1:<target>
// through the proxy at 127.0.0.1:<server>. Used by the iperf3 script.
// Usage: outbound_tunnel_tool http|socks5|ssh <listen> <server> <target> [user key-file]
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outbound/ssh.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"

#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace asio = boost::asio;
using namespace bk;

namespace {

// Turns a proxy outbound into a local port forward. main has Make build the chosen outbound, then
// opens the port and starts AcceptLoop, which spawns a Serve for each connection. Serve dials the
// fixed target through the shared outbound and relays between the two connections; if the dial
// fails it closes the accepted one and leaves the others alone.
asio::awaitable<void> Serve(constant::ProxyAdapterPtr out, net::ConnPtr in, std::uint16_t target) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
  m->DstPort = target;
  auto c = co_await out->DialContext(Context::Background(), m);
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
    (void)in->Close();
    co_return;
  }
  net::ConnPtr b = *c;
  co_await net::Relay(in, b);
}

asio::awaitable<void> AcceptLoop(async::Runtime& rt, asio::ip::tcp::acceptor& acc, constant::ProxyAdapterPtr out,
                                 std::uint16_t target) {
  for (;;) {
    auto& worker = rt.Next();
    // Accepting onto the chosen worker ties the socket to the executor that Serve is spawned on
    // below.
    auto [ec, s] = co_await acc.async_accept(worker, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    auto conn = std::make_shared<net::TcpConn>(std::move(s));
    async::Spawn(worker.get_executor(), Serve(out, conn, target));
  }
}

// Builds the outbound for kind, and returns an error for an unknown kind or when the constructor
// fails, which BK_TRY passes on. Only the ssh branch uses user and keyFile.
Result<constant::ProxyAdapterPtr> Make(const std::string& kind, int port, const std::string& user,
                                       const std::string& keyFile) {
  if (kind == "http") {
    outbound::HttpOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = port;
    BK_TRY(auto h, outbound::NewHttp(o));
    return constant::ProxyAdapterPtr(h);
  }
  if (kind == "socks5") {
    outbound::Socks5Option o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = port;
    BK_TRY(auto s, outbound::NewSocks5(o));
    return constant::ProxyAdapterPtr(s);
  }
  if (kind == "ssh") {
    outbound::SshOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UserName = user;
    std::ifstream f(keyFile);
    std::stringstream ss;
    ss << f.rdbuf();
    // The option takes the text of the key, not its path, so the whole file is read first.
    o.PrivateKey = ss.str();
    // Pins stay in memory: the bench must not touch a cache file.
    auto pins = std::make_shared<std::map<std::string, std::string>>();
    // Both functions share the map through pins, so it lives on after Make returns. The lookup
    // gives nothing for a host that hasn't been stored yet, and storing one again replaces its
    // key.
    outbound::SetHostKeyStore({[pins](const std::string& s) -> std::optional<std::string> {
                                 auto it = pins->find(s);
                                 if (it == pins->end()) return std::nullopt;
                                 return it->second;
                               },
                               [pins](const std::string& s, const std::string& k) { (*pins)[s] = k; }});
    BK_TRY(auto s, outbound::NewSsh(o));
    return constant::ProxyAdapterPtr(s);
  }
  return Fail("unknown kind " + kind);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s http|socks5|ssh <listen> <server> <target> [user key-file]\n", argv[0]);
    return 2;
  }
  // The relay splices between sockets: a peer gone away must be an error,
  // not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::string kind = argv[1];
  auto listen = static_cast<std::uint16_t>(std::atoi(argv[2]));
  int server = std::atoi(argv[3]);
  auto target = static_cast<std::uint16_t>(std::atoi(argv[4]));
  // The last two arguments are optional and become empty strings when absent. Building the
  // outbound comes before the runtime and the acceptor, so a bad kind ends the program with status
  // 1 before a port is opened.
  auto out = Make(kind, server, argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : "");
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().Message().c_str());
    return 1;
  }
  async::Runtime rt(1, 1);
  asio::ip::tcp::acceptor acc(rt.Worker(0), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), listen));
  async::Spawn(rt.Worker(0).get_executor(), AcceptLoop(rt, acc, *out, target));
  // Printed once the port is listening and flushed at once, so a script reading the output through
  // a pipe sees it without delay.
  std::printf("ready\n");
  std::fflush(stdout);
  // Keeps rt and acc alive for AcceptLoop, which refers to both.
  for (;;) pause();
}
