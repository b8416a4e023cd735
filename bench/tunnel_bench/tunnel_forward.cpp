// Forwards every TCP connection and UDP datagram received on
// 127.0.0.1:<listen> to 127.0.0.1:<target> through the dispatcher (rule
// mode, no rules, the direct outbound) with statistics on. Used by
// tunnel_throughput.sh.
// Usage: tunnel_forward <listen-port> <target-port>
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/tunnel/test_doubles.h"
#include "engine/tunnel/tunnel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;
using namespace bk;

namespace {

// Set in main before the loops are spawned and only read afterwards, so it needs no lock.
net::AddrPort g_target;

// Accepts for the life of the process. Each connection gets its own metadata, with the peer as
// source and g_target as destination, and a failed accept is passed over.
asio::awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) continue;
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::TUNNEL;
    auto src = *(*c)->RemoteAddr()->AddrPort();
    m->SrcIP = src.Addr();
    m->SrcPort = src.Port();
    m->DstIP = g_target.Addr();
    m->DstPort = g_target.Port();
    // Each connection on the next worker.
    async::Spawn(async::Runtime::Default().NextExecutor(), tunnel::handleTCPConn(*c, m));
  }
}

// One received datagram on its way through the tunnel. It owns its bytes and shares the listening
// socket, so it stays usable after UdpLoop has gone on to the next read.
class Datagram : public constant::UDPPacket {
 public:
  Datagram(std::shared_ptr<net::packet::UdpConn> in, std::vector<std::byte> data, net::AddrPtr from)
      : in_(std::move(in)), data_(std::move(data)), from_(std::move(from)) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override {}
  net::AddrPtr LocalAddr() const override { return from_; }
  constant::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr) override {
    // The address argument is ignored: replies go to the original sender, from the listening
    // socket, so the client sees them come from the port it sent to.
    return in_->WriteTo(b, from_);
  }

 private:
  std::shared_ptr<net::packet::UdpConn> in_;
  std::vector<std::byte> data_;
  net::AddrPtr from_;
};

asio::awaitable<void> UdpLoop(std::shared_ptr<net::packet::UdpConn> in) {
  // Larger than any UDP payload, whose length field has 16 bits, so no datagram is cut.
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await in->ReadFrom(buf);
    if (!r) continue;
    auto src = *r->addr->AddrPort();
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::TUNNEL;
    m->SrcIP = src.Addr();
    m->SrcPort = src.Port();
    m->DstIP = g_target.Addr();
    m->DstPort = g_target.Port();
    // The bytes are copied because buf is overwritten by the next ReadFrom.
    tunnel::DefaultTunnel()->HandleUDPPacket(
        std::make_shared<Datagram>(in, std::vector<std::byte>(buf.begin(), buf.begin() + r->n), r->addr), m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port>\n", argv[0]);
    return 2;
  }
  auto listen = net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(std::atoi(argv[1])));
  g_target = net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(std::atoi(argv[2])));
  auto direct = std::make_shared<tunnel::testing::FakeProxy>("DIRECT", constant::AdapterType::Direct);
  // Proxies, hooks and status are set up before either loop starts, so the first connection
  // already finds the tunnel running.
  tunnel::UpdateProxies({{"DIRECT", direct}}, {});
  tunnel::InstallStatisticHooks();
  tunnel::SetStatus(tunnel::TunnelStatus::Running);
  auto& rt = async::Runtime::Default();
  auto ex = rt.Worker(0).get_executor();
  auto l = net::TcpListener::Listen(ex, listen);
  auto u = net::packet::UdpConn::Listen(ex, listen);
  if (!l || !u) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  async::Spawn(ex, AcceptLoop(*l));
  async::Spawn(ex, UdpLoop(*u));
  std::printf("ready\n");
  // Output to a pipe is block-buffered, so without the flush a waiting script would not see the
  // line.
  std::fflush(stdout);
  // pause() returns after a handled signal, and returning from main would end the process while
  // the loops still run on the workers.
  for (;;) {
    pause();
  }
}
