/*
 * Runs Peer::Start against nginx and against small shell scripts that stand in for servers which
 * fail or refuse to stop. HttpGet fetches a page over a plain socket, so a test sees what the
 * server really sent. The nginx tests skip where it is not installed, and the namespace test also
 * needs root.
 */
#include "tests/support/netns.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace bk::support {
namespace {

// command -v is built into the shell, hence the sh -c.
bool Have(const char* program) {
  auto r = RunCommand({"sh", "-c", std::string("command -v ") + program});
  return r && r->exit_code == 0;
}

// One HTTP/1.0 GET over a plain socket; returns the whole response.
std::string HttpGet(const std::string& host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  // Bounds each read to five seconds, so a silent server ends the loop below instead of hanging
  // the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.0\r\nHost: test\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // With HTTP/1.0 and no keep-alive the server closes after the response, so a read of 0 marks
      // its end.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return out;
}

TEST(Peer, NginxServesOnAFreeLoopbackPortAndStops) {
  if (!Have("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto peer = Peer::Start(NginxPeer("peer body\n"));
  ASSERT_TRUE(peer) << peer.error().Message();
  auto& p = **peer;
  EXPECT_EQ(p.Host(), "127.0.0.1");
  const std::string response = HttpGet(p.Host(), p.Port());
  EXPECT_NE(response.find("200 OK"), std::string::npos) << response << p.Describe();
  EXPECT_NE(response.find("peer body"), std::string::npos) << response;

  const uint16_t port = p.Port();
  const std::string dir = p.Dir();
  p.Stop();
  EXPECT_FALSE(p.Running());
  EXPECT_FALSE(TcpAccepts("127.0.0.1", port, Millis(200)));
  EXPECT_TRUE(std::filesystem::exists(dir));  // kept until the peer goes, for its logs
}

TEST(Peer, TwoPeersGetTheirOwnPorts) {
  if (!Have("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto a = Peer::Start(NginxPeer("a\n"));
  auto b = Peer::Start(NginxPeer("b\n"));
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->Port(), (*b)->Port());
  // The blank line that ends the headers comes before "b", so this matches the second peer's body
  // and not a header.
  EXPECT_NE(HttpGet("127.0.0.1", (*b)->Port()).find("\r\n\r\nb\n"), std::string::npos);
}

TEST(Peer, FailureMessageCarriesTheOutput) {
  PeerSpec spec;
  spec.name = "broken";
  // Opens no port and exits at once; as the port is left to Start, it tries three times before it
  // reports.
  spec.argv = {"sh", "-c", "echo config {dir}/x.conf rejected on port {port}; exit 2"};
  spec.start_timeout = Millis(3000);
  auto peer = Peer::Start(spec);
  ASSERT_FALSE(peer);
  const std::string& msg = peer.error().Message();
  EXPECT_NE(msg.find("peer broken did not become ready"), std::string::npos) << msg;
  EXPECT_NE(msg.find("rejected on port"), std::string::npos) << msg;
  EXPECT_NE(msg.find("exit status 2"), std::string::npos) << msg;
}

TEST(Peer, ReadyOnOutputAndKilledWhenDeaf) {
  PeerSpec spec;
  spec.name = "deaf";
  // The shell ignores SIGTERM, so Stop has to wait out stop_grace and send SIGKILL, which gives
  // 128 + 9 = 137.
  spec.argv = {"sh", "-c", "trap '' TERM; echo listening on {port}; while :; do sleep 1; done"};
  spec.ready = PeerSpec::Ready::kOutputContains;
  spec.ready_text = "listening on";
  spec.stop_grace = Millis(50);
  auto peer = Peer::Start(spec);
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_TRUE((*peer)->Running());
  EXPECT_EQ((*peer)->Stop(), 128 + SIGKILL);
  // Output is still readable after Stop, since the Peer keeps its process object.
  EXPECT_NE((*peer)->Output().find("listening on " + std::to_string((*peer)->Port())), std::string::npos);
}

TEST(Peer, RunsInsideANamespace) {
  if (!CanCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  if (!Have("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto pair = NetnsPair::Create();
  ASSERT_TRUE(pair) << pair.error().Message();
  PeerSpec spec = NginxPeer("inside\n");
  // The spec does not own the namespace: pair is declared before peer and so is destroyed after
  // it.
  spec.netns = &(*pair)->B();
  spec.host = NetnsPair::kAddrB;
  auto peer = Peer::Start(spec);
  ASSERT_TRUE(peer) << peer.error().Message();
  // The request starts in A and reaches nginx in B over the veth pair.
  auto response = (*pair)->A().RunIn([&] { return HttpGet(NetnsPair::kAddrB, (*peer)->Port()); });
  ASSERT_TRUE(response);
  EXPECT_NE(response->find("inside"), std::string::npos) << *response << (*peer)->Describe();
  // Not reachable from the test's own namespace.
  EXPECT_FALSE(TcpAccepts(NetnsPair::kAddrB, (*peer)->Port(), Millis(100)));
}

}  // namespace
}  // namespace bk::support
