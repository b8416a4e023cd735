// The redirect listener inside a namespace the test makes: iptables diverts
// a connection for 203.0.113.7:443 to the listener, which reports the
// original destination.
#include "engine/common/net/tcp_conn.h"
#include "engine/listener/redir/redir.h"
#include "engine/listener/testing/fake_tunnel.h"
#include "tests/support/netns.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bk::listener::redir {
namespace {

namespace asio = boost::asio;

// The listening socket and the client socket are opened inside the namespace, while the listener
// itself runs on the runtime outside it; this works because a socket stays in the namespace where
// it was created. The listener has to recover the address the client dialled and put it into the
// metadata. FakeTunnel keeps that metadata for the checks at the end.
TEST(RedirE2E, RedirectedConnectionKeepsOriginalDestination) {
  if (!support::CanCreateNamespaces()) GTEST_SKIP() << "no network namespaces here";
  auto ns = support::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  auto listening = (*ns)->RunIn([]() -> std::pair<int, int> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::listen(fd, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {fd, ntohs(a.sin_port)};
  });
  ASSERT_TRUE(listening);
  auto [fd, port] = *listening;
  // Makes the range local to lo. Without a route the connect would fail before the nat rule could
  // see a packet.
  ASSERT_TRUE((*ns)->RunChecked({"ip", "route", "add", "local", "203.0.113.0/24", "dev", "lo"}));
  ASSERT_TRUE((*ns)->RunChecked({"iptables", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", "203.0.113.7",
                                 "--dport", "443", "-j", "REDIRECT", "--to-ports", std::to_string(port)}));

  auto tunnel = std::make_shared<testing::FakeTunnel>();
  auto ex = async::Runtime::Default().NextExecutor();
  // The acceptor takes over the descriptor, so the test does not close it.
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::v4(), fd);
  auto sock = std::make_shared<net::TcpListener>(std::move(acceptor));
  auto l = asio::co_spawn(ex, Serve(sock, fmt::format("127.0.0.1:{}", port), tunnel, {}), asio::use_future).get();

  auto client = (*ns)->RunIn([]() -> int {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(443);
    ::inet_pton(AF_INET, "203.0.113.7", &to.sin_addr);
    if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  });
  ASSERT_TRUE(client);
  ASSERT_GE(*client, 0);
  // The client's connect completes in the kernel's backlog, perhaps before the listener accepts,
  // so the test has to wait for the dispatcher.
  ASSERT_TRUE(tunnel->WaitTcp(1));
  auto m = tunnel->Tcp()[0];
  EXPECT_EQ(m->DstIP.String(), "203.0.113.7");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->Type, constant::Type::REDIR);
  EXPECT_EQ(m->InName, "DEFAULT-REDIR");
  ::close(*client);
  (void)l->Close();
}

}  // namespace
}  // namespace bk::listener::redir
