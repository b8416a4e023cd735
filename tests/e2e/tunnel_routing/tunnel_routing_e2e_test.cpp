// The dispatcher against real programs: curl and wget through a plain
// forwarding listener to nginx, and process lookup of a child in a
// namespace the test makes.
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/component/process/process.h"
#include "engine/log/log.h"
#include "engine/tunnel/test_doubles.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace bk::tunnel {
namespace {

namespace asio = boost::asio;
using constant::AdapterType;
using testing::FakeProxy;
using testing::FnRule;

// Hands every accepted connection to the dispatcher with a fixed
// destination, as a port-forward listener would.
asio::awaitable<void> ForwardListener(std::shared_ptr<net::TcpListener> l, net::AddrPort to) {
  // Runs until Accept fails, which is how closing the listener at the end of the test stops it.
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // A fresh object for each connection, since the handler runs on its own after the spawn. The
    // source address and port are the client's, which is what a process lookup needs to find the
    // program behind the connection.
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::TUNNEL;
    auto src = *(*c)->RemoteAddr()->AddrPort();
    m->SrcIP = src.Addr();
    m->SrcPort = src.Port();
    m->DstIP = to.Addr();
    m->DstPort = to.Port();
    auto ex = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so a connection that stays open does not hold up the next
    // Accept.
    async::Spawn(ex, handleTCPConn(*c, m));
  }
}

// One datagram of the UDP forward listener; replies go back through the
// listening socket to the client.
class Datagram : public constant::UDPPacket {
 public:
  Datagram(std::shared_ptr<net::packet::UdpConn> in, std::vector<std::byte> data, net::AddrPtr from)
      : in_(std::move(in)), data_(std::move(data)), from_(std::move(from)) {}
  // The view points into this object's own vector and is valid as long as the datagram lives.
  std::span<const std::byte> Data() const override { return data_; }
  // Nothing to give back: the bytes are in a vector that goes away with the object.
  void Drop() override {}
  // Returns the client's address, not that of the listening socket.
  net::AddrPtr LocalAddr() const override { return from_; }
  // Ignores the address passed in and answers the client through the listening socket, so the
  // reply comes from the address the client sent its query to.
  constant::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr) override {
    return in_->WriteTo(b, from_);
  }

 private:
  std::shared_ptr<net::packet::UdpConn> in_;
  std::vector<std::byte> data_;
  net::AddrPtr from_;
};

asio::awaitable<void> UdpForward(std::shared_ptr<net::packet::UdpConn> in, net::AddrPort to) {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await in->ReadFrom(buf);
    if (!r) co_return;
    auto src = *r->addr->AddrPort();
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::TUNNEL;
    m->SrcIP = src.Addr();
    m->SrcPort = src.Port();
    m->DstIP = to.Addr();
    m->DstPort = to.Port();
    // buf is overwritten by the next ReadFrom, so the r->n received bytes are copied into the
    // datagram. The call is not awaited, and the packet may outlive this round of the loop.
    DefaultTunnel()->HandleUDPPacket(
        std::make_shared<Datagram>(in, std::vector<std::byte>(buf.begin(), buf.begin() + r->n), r->addr), m);
  }
}

TEST(TunnelRoutingE2E, DrillThroughUdpForwardToDnsmasq) {
  support::PeerSpec spec;
  spec.name = "dnsmasq";
  spec.argv = {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "-C", "/dev/null", "--pid-file={dir}/pid",
               "--listen-address=127.0.0.1", "--bind-interfaces", "-p", "{port}",
               "--address=/example.test/10.1.2.3"};
  auto dns = support::Peer::Start(spec);
  ASSERT_TRUE(dns) << dns.error().Message();
  auto direct = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
  UpdateProxies({{"DIRECT", direct}}, {});
  // With no rules at all the dispatcher falls back to DIRECT, the one proxy registered here.
  UpdateRules({}, nullptr, {});
  SetResolverHooks({});
  SetMode(TunnelMode::Rule);
  SetStatus(TunnelStatus::Running);
  auto ex = async::Runtime::Default().NextExecutor();
  auto u = net::packet::UdpConn::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  async::Spawn(ex, UdpForward(u, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), (*dns)->Port())));
  auto port = std::to_string(u->LocalAddr()->AddrPort()->Port());
  // The second query shows that the forward loop goes on serving after its first datagram.
  for (int i = 0; i < 2; ++i) {
    auto r = support::RunCommand({"drill", "-p", port, "@127.0.0.1", "example.test", "A"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->output;
    EXPECT_NE(r->output.find("10.1.2.3"), std::string::npos) << r->output;
  }
  // Shows that the queries went through the DIRECT proxy and did not reach dnsmasq some other way.
  EXPECT_GE(direct->listens.load(), 1);
  (void)u->Close();
  // The tunnel's state is shared by the whole process, so the test suspends it again before the
  // next one sets it up.
  SetStatus(TunnelStatus::Suspend);
}

TEST(TunnelRoutingE2E, ProcessNameRuleRejectsCurlButNotWget) {
  auto nginx = support::Peer::Start(support::NginxPeer("hello from nginx\n"));
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto direct = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
  auto reject = std::make_shared<FakeProxy>("REJECT", AdapterType::Reject);
  UpdateProxies({{"DIRECT", direct}, {"REJECT", reject}}, {});
  // The rule asks for the process lookup itself and then compares the name found in the metadata.
  // The helper's function can be empty, so it is tested before the call.
  UpdateRules({std::make_shared<FnRule>(
                  "REJECT",
                  [](constant::Metadata& m, const constant::RuleMatchHelper& h) {
                    if (h.FindProcess) h.FindProcess();
                    return m.Process == "curl";
                  },
                  constant::RuleType::ProcessName, "curl")},
              nullptr, {});
  SetProcessFinder(nullptr);
  SetResolverHooks({});
  SetMode(TunnelMode::Rule);
  SetFindProcessMode(process::FindProcessMode::Strict);
  SetStatus(TunnelStatus::Running);

  auto& rt = async::Runtime::Default();
  auto ex = rt.NextExecutor();
  // Port 0 lets the kernel pick a free port, which is read back for the URL.
  auto l = net::TcpListener::Listen(ex, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  auto port = l->Addr()->AddrPort()->Port();
  async::Spawn(ex, ForwardListener(l, net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), (*nginx)->Port())));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Subscribed before the first request, so the log lines of both programs are caught.
  auto sub = log::Subscribe(ex);

  // RunCommand blocks this thread while the listener and the dispatcher work on the runtime's
  // executor. One try and a 5 second limit keep a failure short.
  auto wget = support::RunCommand({"wget", "-q", "-O", "-", "-T", "5", "-t", "1", url});
  ASSERT_TRUE(wget);
  EXPECT_EQ(wget->exit_code, 0) << wget->output;
  EXPECT_EQ(wget->output, "hello from nginx\n");

  auto curl = support::RunCommand({"curl", "-s", "-m", "5", url});
  ASSERT_TRUE(curl);
  EXPECT_NE(curl->exit_code, 0);
  EXPECT_EQ(curl->output.find("hello from nginx"), std::string::npos) << curl->output;
  EXPECT_GE(reject->dials.load(), 1);

  // The dispatcher's info lines, as the log fans them out.
  const std::string dst = "127.0.0.1:" + std::to_string((*nginx)->Port());
  // The lines are compared by their start and end, because the client's port in the middle changes
  // from run to run.
  const std::string matched = " --> " + dst + " match ProcessName(curl) using REJECT";
  const std::string unmatched = " --> " + dst + " doesn't match any rule using DIRECT";
  bool sawMatched = false, sawUnmatched = false;
  // Log events reach the subscription on their own time, so the loop drains the queue and sleeps
  // 10 ms, up to 300 times, about 3 seconds in all.
  for (int i = 0; i < 300 && !(sawMatched && sawUnmatched); ++i) {
    while (auto e = sub->TryReceive()) {
      if (e->Payload.starts_with("[TCP] ") && e->Payload.ends_with(matched)) sawMatched = true;
      if (e->Payload.starts_with("[TCP] ") && e->Payload.ends_with(unmatched)) sawUnmatched = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sawMatched) << matched;
  EXPECT_TRUE(sawUnmatched) << unmatched;
  log::UnSubscribe(sub);

  // Without the rule curl goes through as well.
  UpdateRules({}, nullptr, {});
  // The same command as before, through the same listener: only the rule set has changed, so the
  // rule alone explains the earlier refusal.
  auto curl2 = support::RunCommand({"curl", "-s", "-m", "5", url});
  ASSERT_TRUE(curl2);
  EXPECT_EQ(curl2->output, "hello from nginx\n");

  (void)l->Close();
  SetStatus(TunnelStatus::Suspend);
}

// The owner of a loopback connection inside a fresh namespace is found
// through the kernel's socket diagnostics and the child's descriptors.
TEST(TunnelRoutingE2E, ProcessLookupFindsChildInNamespace) {
  if (!support::CanCreateNamespaces()) GTEST_SKIP() << "no network namespaces here";
  auto ns = support::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // A socket belongs to the namespace it was created in, so this descriptor can be handed out of
  // RunIn and still accept connections from inside the namespace.
  auto listening = (*ns)->RunIn([]() -> std::pair<int, int> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    (void)::listen(fd, 4);
    // The address was bound with port 0, so getsockname is needed to learn which port the kernel
    // chose.
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {fd, ntohs(a.sin_port)};
  });
  ASSERT_TRUE(listening);
  auto [fd, port] = *listening;
  // The variable s keeps the connection open and the sleep keeps the process alive. The 10 seconds
  // outlast the 5 second poll below, so the owner still exists when it is looked up.
  auto child = (*ns)->Spawn({"python3", "-c",
                             "import socket,time\ns=socket.create_connection(('127.0.0.1'," + std::to_string(port) +
                                 "))\ntime.sleep(10)\n"});
  ASSERT_TRUE(child) << child.error().Message();
  // The lookup runs inside the namespace because the kernel's socket diagnostics list the sockets
  // of the caller's network namespace.
  auto found = (*ns)->RunIn([fd = fd]() -> Result<process::ProcessInfo> {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return Fail("no connection from the child");
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int c = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (c < 0) return Fail("accept failed");
    // The peer's port is the child's own end of the connection. The accepted end has the listening
    // port and belongs to this test process, so looking that up would find the wrong owner.
    auto r = process::findProcessName("tcp", net::IpAddr::V4(127, 0, 0, 1), ntohs(peer.sin_port));
    ::close(c);
    return r;
  });
  ::close(fd);
  ASSERT_TRUE(found);
  // Two layers of result: the outer one says whether RunIn worked, the inner one whether the
  // lookup did.
  ASSERT_TRUE(*found) << found->error().Message();
  EXPECT_NE((*found)->path.find("python3"), std::string::npos) << (*found)->path;
  EXPECT_EQ((*found)->uid, ::getuid());
  (*child)->Stop();
}

}  // namespace
}  // namespace bk::tunnel
