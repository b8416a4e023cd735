// TProxy in three namespaces the test makes: a client, a router that runs
// the listener with the rule set installed, and a server. The client talks
// to the server's address; the router's rules divert the traffic to the
// listener, which reports the original destination, and the test's
// dispatcher carries it on to the server from inside the router.
#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/component/nat/table.h"
#include "engine/listener/tproxy/iptables.h"
#include "engine/listener/tproxy/tproxy.h"
#include "tests/support/netns.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace bk::listener::tproxy {
namespace {

namespace asio = boost::asio;
using support::NetNamespace;

// MakeNet joins the three namespaces, the rule set goes into the router, and one TCP stream and
// one UDP datagram are sent from the client. Sockets are opened through RunIn, because a socket
// belongs to the namespace it was created in, whichever thread uses it later. RouterTunnel records
// the metadata, which is then checked against what the client dialled. Rule and routing dumps
// taken before the install must match those taken after the clean-up.
constexpr const char* kServerIP = "198.19.0.2";  // outside every bypassed range
// The rules divert to this port and both listeners bind it; TCP and UDP port numbers do not clash.
constexpr std::uint16_t kPort = 17893;

sockaddr_in V4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// On Linux these limits also bound accept and connect, so a lost packet fails a step after 5
// seconds instead of hanging the test.
void Timeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The dispatcher in the router: streams are dialled from the router's
// namespace and relayed; datagrams are answered with "pong".
class RouterTunnel final : public constant::Tunnel {
 public:
  explicit RouterTunnel(NetNamespace& router) : router_(router) {}
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    // Recorded before the dial, so Wait sees the stream even if the server cannot be reached.
    Record(tcp_, m);
    // Dialled inside the router, which has the link to the server's network. The lambda returns -1
    // on failure; a failure of RunIn itself is caught by the same check below.
    auto fd = router_.RunIn([ip = m->DstIP.String(), port = m->DstPort]() -> int {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      Timeouts(s);
      auto to = V4(ip.c_str(), port);
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(s);
        return -1;
      }
      return s;
    });
    if (!fd || *fd < 0) {
      (void)conn->Close();
      return;
    }
    auto ex = async::Runtime::Default().NextExecutor();
    // The asio socket takes over the descriptor and closes it from here on.
    asio::ip::tcp::socket s(ex, asio::ip::tcp::v4(), *fd);
    net::ConnPtr up = std::make_shared<net::TcpConn>(std::move(s));
    async::Spawn(ex, net::Relay(std::move(conn), std::move(up)));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    Record(udp_, m);
    // The entry is keyed by the client's address. Its sender is null because this tunnel answers
    // datagrams itself; CloseFlows uses the same key to reach the flow's reply sockets.
    nat_->GetOrCreate(packet->LocalAddr()->String(), [] { return constant::PacketSenderPtr(); });
    // The reply is sent from the original destination, so the client sees the server's address
    // although the server never gets the datagram.
    auto from = net::MakeUdpAddr(net::AddrPort(m->DstIP, m->DstPort));
    // The packet is dropped only after the awaited write, which still needs it.
    auto reply = [packet, from]() -> net::awaitable<void> {
      (void)co_await packet->WriteBack(std::as_bytes(std::span("pong", 4)), from);
      packet->Drop();
    };
    async::Spawn(async::Runtime::Default().NextExecutor(), std::move(reply));
  }
  constant::NatTablePtr NatTable() const override { return nat_; }

  // Returns a copy taken under the lock. After 5 seconds without an entry the copy is empty, and
  // the caller's size check fails.
  std::vector<constant::MetadataPtr> Wait(bool tcp) {
    std::unique_lock lk(mu_);
    auto& v = tcp ? tcp_ : udp_;
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !v.empty(); });
    return v;
  }
  void CloseFlows() {
    nat_->RangeForLocalConn("10.210.0.2:40053", [](const std::string&, const net::PacketConnPtr& c) {
      (void)c->Close();
      return true;
    });
    nat_->Delete("10.210.0.2:40053");
  }

 private:
  // Called on runtime threads while the test's thread may be blocked in Wait, hence the lock and
  // the wake-up.
  void Record(std::vector<constant::MetadataPtr>& v, constant::MetadataPtr m) {
    std::lock_guard lk(mu_);
    v.push_back(std::move(m));
    cv_.notify_all();
  }
  // Only borrowed, so the namespace must outlive the tunnel.
  NetNamespace& router_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<constant::MetadataPtr> tcp_, udp_;
  std::shared_ptr<nat::Table> nat_ = nat::New();
};

// iptables-save without its comment lines and packet counters.
std::string Rules(NetNamespace& ns) {
  auto out = ns.RunChecked({"iptables-save"});
  EXPECT_TRUE(out) << out.error().Message();
  std::istringstream in(out.value_or(""));
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    // A chain line such as ":PREROUTING ACCEPT [12:840]" is cut to ":PREROUTING ACCEPT". The
    // counters grow with the test's own traffic and would make the two dumps differ.
    if (auto at = line.find(" ["); line.starts_with(":") && at != std::string::npos) line.resize(at);
    kept += line + "\n";
  }
  return kept;
}

// All tables are listed, because a route in a table of its own does not show in the default
// listing.
std::string Routing(NetNamespace& ns) {
  auto rules = ns.RunChecked({"ip", "-4", "rule", "show"});
  auto table = ns.RunChecked({"ip", "-4", "route", "show", "table", "all"});
  return rules.value_or("?") + table.value_or("?");
}

struct Net {
  std::unique_ptr<NetNamespace> client, router, server;
};

Result<Net> MakeNet() {
  Net n;
  BK_TRY(n.client, NetNamespace::Create());
  BK_TRY(n.router, NetNamespace::Create());
  BK_TRY(n.server, NetNamespace::Create());
  auto& c = *n.client;
  auto& r = *n.router;
  auto& s = *n.server;
  using V = std::vector<std::string>;
  // Each veth end is created directly in its namespace: c0 to r0 joins client and router, r1 to s0
  // joins router and server.
  for (const V& cmd : {
           V{"ip", "link", "add", "c0", "netns", c.Name(), "type", "veth", "peer", "name", "r0", "netns", r.Name()},
           V{"ip", "link", "add", "r1", "netns", r.Name(), "type", "veth", "peer", "name", "s0", "netns", s.Name()},
       }) {
    BK_CHECK(support::RunChecked(cmd));
  }
  // Order matters within each list: a default route is accepted only once the address is set and
  // the link is up, since its gateway must be reachable.
  for (const auto& [ns, cmds] : std::vector<std::pair<NetNamespace*, std::vector<V>>>{
           {&c, {{"ip", "addr", "add", "10.210.0.2/24", "dev", "c0"}, {"ip", "link", "set", "c0", "up"},
                 {"ip", "route", "add", "default", "via", "10.210.0.1"}}},
           {&r, {{"ip", "addr", "add", "10.210.0.1/24", "dev", "r0"}, {"ip", "link", "set", "r0", "up"},
                 {"ip", "addr", "add", "198.19.0.1/24", "dev", "r1"}, {"ip", "link", "set", "r1", "up"}}},
           {&s, {{"ip", "addr", "add", "198.19.0.2/24", "dev", "s0"}, {"ip", "link", "set", "s0", "up"},
                 {"ip", "route", "add", "default", "via", "198.19.0.1"}}},
       }) {
    for (const auto& cmd : cmds) BK_CHECK(ns->RunChecked(cmd));
  }
  // Rules of the router's own that must survive the install and clean-up.
  BK_CHECK(r.RunChecked({"iptables", "-t", "mangle", "-A", "PREROUTING", "-p", "icmp", "-j", "ACCEPT"}));
  // mangle, nat and filter each get a rule, so a clean-up that emptied a whole table would show in
  // the comparison.
  BK_CHECK(r.RunChecked({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "lo", "-j", "RETURN"}));
  BK_CHECK(r.RunChecked({"iptables", "-t", "filter", "-A", "FORWARD", "-p", "icmp", "-j", "ACCEPT"}));
  return n;
}

// Blocks the calling thread until the runtime has finished the coroutine, so it is meant for the
// test's own thread.
template <class T>
T Await(net::awaitable<T> a) {
  return asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(a), asio::use_future).get();
}

TEST(TProxyE2E, DivertedStreamsAndDatagramsKeepTheirDestination) {
  if (!support::CanCreateNamespaces()) GTEST_SKIP() << "no network namespaces here";
  auto made = MakeNet();
  ASSERT_TRUE(made) << made.error().Message();
  auto& n = *made;
  auto& router = *n.router;

  // A server that greets and closes.
  auto server_fd = n.server->RunIn([]() -> int {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = V4("0.0.0.0", 443);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::listen(fd, 4);
    return fd;
  });
  ASSERT_TRUE(server_fd);
  // Serves just one connection, the one RouterTunnel dials. The receive timeout also ends a
  // fruitless accept, which lets the join at the end return.
  std::thread server([fd = *server_fd] {
    Timeouts(fd);
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) {
      (void)::send(c, "hello from server", 17, MSG_NOSIGNAL);
      ::close(c);
    }
  });

  // Taken after MakeNet added its own rules, so those are part of what must be there again at the
  // end.
  const auto rules_before = Rules(router);
  const auto routing_before = Routing(router);
  // The bypass list mixes a valid range with a word that is no address; the install must still
  // succeed and add the RETURN rule for the valid one.
  auto installed = router.RunIn([] { return SetTProxyIPTables("r0", {"198.51.7.0/24", "bogus"}, kPort, false, 0); });
  ASSERT_TRUE(installed);
  ASSERT_TRUE(*installed) << installed->error().Message();
  const auto rules_during = Rules(router);
  // The expected text follows the form iptables-save prints, including the value of kPort, so a
  // change to the port must be repeated here.
  EXPECT_NE(rules_during.find("-A kovrin_prerouting -p tcp -j TPROXY --on-port 17893 --on-ip 0.0.0.0 "
                              "--tproxy-mark 0x2d0/0x2d0"),
            std::string::npos)
      << rules_during;
  EXPECT_NE(rules_during.find("-A kovrin_prerouting -d 198.51.7.0/24 -j RETURN"), std::string::npos);
  EXPECT_NE(rules_during.find("-A PREROUTING -j kovrin_prerouting"), std::string::npos);
  EXPECT_NE(rules_during.find("-A POSTROUTING -o r0 -m addrtype ! --src-type LOCAL -j MASQUERADE"),
            std::string::npos);

  // Reply sockets have to be opened in the router too, though the listener code runs outside it.
  // The lambda flattens two results: the outer is RunIn's, the inner DialUDP's.
  auto router_dial = [&router](const net::AddrPort& b, const net::AddrPort& c) -> Result<int> {
    auto fd = router.RunIn([&] { return DialUDP(b, c); });
    if (!fd) return Fail(fd.error());
    return *fd;
  };
  // Set before the listeners start, so that the first datagram already finds it.
  SetReplySocketDialer(router_dial);
  auto tunnel = std::make_shared<RouterTunnel>(router);
  auto tcp_fd = router.RunIn([] { return ListenTransparent(fmt::format("0.0.0.0:{}", kPort), false); });
  auto udp_fd = router.RunIn([] { return ListenTransparent(fmt::format("0.0.0.0:{}", kPort), true); });
  // RunIn wraps the result of ListenTransparent in its own, so both layers are checked before the
  // double dereference below.
  ASSERT_TRUE(tcp_fd && *tcp_fd);
  ASSERT_TRUE(udp_fd && *udp_fd);
  auto l = Await(Serve(**tcp_fd, fmt::format("0.0.0.0:{}", kPort), tunnel, {}));
  auto u = Await(ServeUDP(**udp_fd, fmt::format("0.0.0.0:{}", kPort), tunnel, {}));
  ASSERT_TRUE(l && u);

  // TCP: the client reaches the server through the router's listener.
  auto greeting = n.client->RunIn([]() -> std::string {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Timeouts(c);
    auto to = V4(kServerIP, 443);
    if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(c);
      return "connect failed";
    }
    std::string got;
    char buf[64];
    // Reads until the server's close arrives through the relay as 0, or until the timeout gives
    // -1.
    for (ssize_t k; (k = ::recv(c, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<std::size_t>(k));
    ::close(c);
    return got;
  });
  ASSERT_TRUE(greeting);
  EXPECT_EQ(*greeting, "hello from server");
  auto tcp = tunnel->Wait(true);
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0]->DstIP.String(), kServerIP);
  EXPECT_EQ(tcp[0]->DstPort, 443);
  // The client's own address must come through, as must the port it dialled; InPort, by contrast,
  // is the listener's port.
  EXPECT_EQ(tcp[0]->SrcIP.String(), "10.210.0.2");
  EXPECT_EQ(tcp[0]->Type, constant::Type::TPROXY);
  EXPECT_EQ(tcp[0]->InPort, kPort);

  // UDP with TOS 0xb8: DSCP 46, and the answer comes from the server's
  // address through the router's per-flow socket.
  auto answer = n.client->RunIn([]() -> std::string {
    int c = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Timeouts(c);
    auto me = V4("10.210.0.2", 40053);
    (void)::bind(c, reinterpret_cast<sockaddr*>(&me), sizeof(me));
    // DSCP is the upper six bits of this byte: 0xb8 is 184, and 184 / 4 = 46.
    int tos = 0xb8;
    ::setsockopt(c, SOL_IP, IP_TOS, &tos, sizeof(tos));
    auto to = V4(kServerIP, 53);
    (void)::sendto(c, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // recvfrom also yields the sender, which goes into the returned text so that one comparison
    // checks both payload and source.
    auto k = ::recvfrom(c, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ::close(c);
    if (k <= 0) return "no answer";
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    return fmt::format("{} from {}:{}", std::string(buf, static_cast<std::size_t>(k)), ip, ntohs(from.sin_port));
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "pong from 198.19.0.2:53");
  auto udp = tunnel->Wait(false);
  ASSERT_GE(udp.size(), 1u);
  EXPECT_EQ(udp[0]->DstIP.String(), kServerIP);
  EXPECT_EQ(udp[0]->DstPort, 53);
  EXPECT_EQ(udp[0]->DSCP, 46);

  (void)(*l)->Close();
  (void)(*u)->Close();
  // The listeners are closed first, then the reply sockets of the flow. The dialer refers to the
  // router, so it is reset while the namespace still exists.
  tunnel->CloseFlows();
  SetReplySocketDialer(nullptr);
  router.RunIn([] { CleanupTProxyIPTables(); });
  // These comparisons come after the clean-up and show that it removed what the install added and
  // kept the router's own rules.
  EXPECT_EQ(Rules(router), rules_before);
  EXPECT_EQ(Routing(router), routing_before);
  // The descriptor is closed only after the join, because the server thread uses it.
  server.join();
  ::close(*server_fd);
}

}  // namespace
}  // namespace bk::listener::tproxy
