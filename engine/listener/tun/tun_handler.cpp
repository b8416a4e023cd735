/*
 * Decides what happens to each connection, flow and ping the TUN stack delivers. TCP and UDP are
 * first compared with the hijack list: matches go to the DNS relay, the rest to the listener
 * bridge with the original source and destination as metadata. UDP flows run as coroutines on ex_,
 * each holding a shared pointer to the handler, and answers produced on other executors are posted
 * back to ex_ before they touch the flow. SetDevice therefore has to come before traffic. Pings
 * either get a direct route or are left to a local answer.
 */
#include "engine/listener/tun/tun_handler.h"

#include "engine/dns/relay.h"
#include "engine/listener/tun/icmp.h"
#include "engine/listener/tun/stack/udp_flow.h"
#include "engine/listener/tun/validate.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

#include <boost/asio/post.hpp>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::listener::tun {

namespace asio = boost::asio;
namespace st = ::bk::tun::stack;
using net::awaitable;

namespace {

constexpr std::size_t kDnsPacketSize = 2048;
constexpr auto kDnsQueryTimeout = std::chrono::seconds(5);

net::AddrPort ToAddrPort(const st::Endpoint& e) {
  return net::AddrPort(net::IpAddr::FromBytes(std::span(e.addr.data(), e.addr.Size())), e.port);
}

// Unmaps first, so an IPv4-mapped IPv6 address becomes a plain 4-byte one and the reply keeps the
// family of an IPv4 flow.
st::Endpoint ToEndpoint(const net::AddrPort& a) {
  auto ip = a.Addr().Unmap();
  auto b = ip.Bytes();
  return {ip.Is4() ? st::IpAddress::V4(b.data()) : st::IpAddress::V6(b.data()), a.Port()};
}

// Replies of the tunnel go back into the flow on the stack's executor.
class FlowWriter final : public handler::PacketWriter {
 public:
  FlowWriter(std::shared_ptr<st::UdpFlow> flow, async::Executor ex) : flow_(std::move(flow)), ex_(std::move(ex)) {}
  awaitable<Result<std::size_t>> WritePacket(std::span<const std::byte> b, net::AddrPtr from) override {
    auto ap = from ? from->AddrPort() : std::nullopt;
    if (!ap) co_return Fail("tun: reply without an IP source");
    // The span is only borrowed from the caller, while the posted send runs later, so the bytes
    // are copied.
    std::vector<uint8_t> data(reinterpret_cast<const uint8_t*>(b.data()),
                              reinterpret_cast<const uint8_t*>(b.data()) + b.size());
    auto to_ep = ToEndpoint(*ap);
    asio::post(ex_, [flow = flow_, data = std::move(data), to_ep] { (void)flow->Send(data, to_ep); });
    // Reports the full size once the send is queued; the result of Send itself is dropped.
    co_return b.size();
  }

 private:
  std::shared_ptr<st::UdpFlow> flow_;
  async::Executor ex_;
};

// Takes its arguments by value because the coroutine may run after the caller's copies are gone.
// An empty packet means there is nothing to send, and the status is Ok even then.
awaitable<Status> SendUnreachable(PacketWriteFunc write, net::AddrPort source, net::AddrPort destination,
                                  std::size_t len) {
  auto p = BuildICMPUnreachable(source, destination, len);
  if (!p.empty() && write) write(std::move(p));
  co_return Ok();
}

// Answers one hijacked query and sends the answer from `from`.
awaitable<void> RelayDnsPacket(std::vector<uint8_t> query, std::shared_ptr<st::UdpFlow> flow, async::Executor ex,
                               st::Endpoint from) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDnsQueryTimeout);
  auto answer = co_await dns::RelayDnsPacket(ctx, dns::DefaultService(), query, kDnsPacketSize);
  cancel();
  // A malformed query gets no answer.
  if (!answer) co_return;
  // This coroutine runs on another executor than the flow, so the send is posted to ex. The
  // captured pointer keeps the flow alive until then.
  asio::post(ex, [flow, data = std::move(*answer), from] { (void)flow->Send(data, from); });
}

awaitable<void> ServeDnsConn(net::ConnPtr conn) {
  co_await dns::RelayDnsConn(Context::Background(), std::move(conn), std::chrono::seconds(10));
}

}  // namespace

TunHandler::TunHandler(handler::ListenerHandler bridge, std::vector<net::AddrPort> dns_addr_ports,
                       std::vector<component::cidr::Prefix> inet4, std::vector<component::cidr::Prefix> inet6,
                       bool disable_icmp_forwarding)
    : bridge_(std::move(bridge)),
      dns_(std::move(dns_addr_ports)),
      inet4_(std::move(inet4)),
      inet6_(std::move(inet6)),
      disable_icmp_forwarding_(disable_icmp_forwarding) {}

// Neither member is guarded by a lock. NewPacketFlow spawns on ex_, while ServeFlow looks at
// write_ again for each datagram.
void TunHandler::SetDevice(async::Executor ex, PacketWriteFunc write) {
  ex_ = std::move(ex);
  write_ = std::move(write);
}

bool TunHandler::ShouldHijackDns(const net::AddrPort& destination) const {
  for (const auto& d : dns_) {
    if (d == destination) return true;
    // An unspecified address in the list acts as a wildcard for port 53 at any destination; this
    // branch does not look at the entry's own port.
    if (d.Addr().IsUnspecified() && destination.Port() == 53) return true;
  }
  return false;
}

// True for the device's own prefixes and for fake IPs, which stand for a name and have no host
// behind them to ping.
bool TunHandler::SkipPingForwardingByAddr(const net::IpAddr& ip) const {
  for (const auto* list : {&inet4_, &inet6_}) {
    for (const auto& p : *list) {
      if (PrefixContains(p, ip)) return true;
    }
  }
  return tunnel::IsFakeIP(ip);
}

void TunHandler::NewTcpConnection(net::ConnPtr conn, const NatFlow& flow) {
  // The pair comes from the NAT flow, because the accepted socket's own peer is only the
  // translated address.
  auto src = ToAddrPort(flow.source);
  auto dst = ToAddrPort(flow.destination);
  if (ShouldHijackDns(dst)) {
    log::Debugln("[DNS] hijack tcp:{}", dst.String());
    async::Spawn(async::Runtime::Default().NextExecutor(), ServeDnsConn(std::move(conn)));
    return;
  }
  handler::Metadata m{"tun", net::SocketAddr(src), net::SocketAddr(dst)};
  // Inside this statement st is the returned status and hides the namespace alias.
  if (auto st = bridge_.NewConnection(Context::Background(), std::move(conn), m); !st) bridge_.NewError(st.error());
}

void TunHandler::NewConnection(std::shared_ptr<st::TcpStream> stream) {
  // The system stack's TCP is the kernel's; user-space streams are not
  // expected here.
  (void)stream;
}

void TunHandler::NewPacketFlow(std::shared_ptr<st::UdpFlow> flow) {
  // The choice is made once per flow, from the flow's destination; the serving loops do not check
  // single datagrams again.
  auto dst = ToAddrPort(flow->Destination());
  if (ShouldHijackDns(dst)) {
    log::Debugln("[DNS] hijack udp:{} from {}", dst.String(), ToAddrPort(flow->Source()).String());
    async::Spawn(ex_, ServeDnsFlow(shared_from_this(), std::move(flow)));
    return;
  }
  async::Spawn(ex_, ServeFlow(shared_from_this(), std::move(flow)));
}

awaitable<void> TunHandler::ServeDnsFlow(std::shared_ptr<TunHandler> self, std::shared_ptr<st::UdpFlow> flow) {
  // Closes the flow once it stays idle for kHijackIdle.
  auto last = std::make_shared<SteadyTime>(DefaultClock().Steady());
  auto done = std::make_shared<bool>(false);
  auto watchdog = [flow, last, done]() -> awaitable<void> {
    Duration wait = kHijackIdle;
    while (!*done) {
      if (!co_await DefaultClock().Sleep(wait)) co_return;
      // The receive loop may have ended during the sleep.
      if (*done) co_return;
      auto idle = DefaultClock().Steady() - *last;
      if (idle >= kHijackIdle) {
        flow->Close();
        co_return;
      }
      // Sleeps only for the rest of the idle time. With the last query at second 4, the wake at
      // second 10 finds 6 seconds idle, waits 4 more and closes at second 14 if nothing came.
      wait = kHijackIdle - idle;
    }
  };
  // Passes the closure, not the result of calling it: a lambda coroutine reads its captures from
  // the closure, and this local one dies with the frame while the watchdog may still sleep.
  async::Spawn(self->ex_, watchdog);
  for (;;) {
    auto d = co_await flow->Receive();
    if (!d) break;
    *last = DefaultClock().Steady();
    // Each query is relayed on its own, so a slow one does not hold up the loop and answers may
    // leave out of order. The answer's source is the address this query was sent to.
    async::Spawn(async::Runtime::Default().NextExecutor(),
                 RelayDnsPacket(std::move(d->payload), flow, self->ex_, d->destination));
  }
  *done = true;
}

awaitable<void> TunHandler::ServeFlow(std::shared_ptr<TunHandler> self, std::shared_ptr<st::UdpFlow> flow) {
  auto writer = std::make_shared<FlowWriter>(flow, self->ex_);
  auto src = ToAddrPort(flow->Source());
  // The key is the client endpoint alone, so its datagrams share one key whatever their
  // destinations.
  std::string key = src.String();
  for (;;) {
    auto d = co_await flow->Receive();
    if (!d) break;
    auto dst = ToAddrPort(d->destination);
    buf::Buffer b = buf::Buffer::Pooled(d->payload.size());
    b.Write(std::as_bytes(std::span(d->payload)));
    handler::Metadata m{"tun", net::SocketAddr(src), net::SocketAddr(dst)};
    std::function<awaitable<Status>()> rejecter;
    if (self->write_) {
      // Everything is captured by value, as the bridge may call this after the loop has moved on.
      // The lambda is no coroutine itself; it hands copies to SendUnreachable, which then does not
      // depend on the closure.
      rejecter = [write = self->write_, src, dst, len = d->payload.size()]() {
        return SendUnreachable(write, src, dst, len);
      };
    }
    self->bridge_.NewPacket(Context::Background(), key, std::move(b), writer, m, std::move(rejecter));
  }
}

Result<std::unique_ptr<st::EchoRoute>> TunHandler::PrepareEcho(const st::EchoFlow& flow, st::EchoReply reply) {
  (void)reply;
  auto src = net::IpAddr::FromBytes(std::span(flow.source.data(), flow.source.Size()));
  auto dst = net::IpAddr::FromBytes(std::span(flow.destination.data(), flow.destination.Size()));
  const char* network = dst.Is4() ? "icmp" : "icmp6";
  if (disable_icmp_forwarding_ || SkipPingForwardingByAddr(dst)) {
    log::Infoln("[ICMP] {} {} --> {} using fake ping echo", network, src.String(), dst.String());
    // A null route without an error means a local answer, unlike the failure returned below when
    // no route could be opened.
    return std::unique_ptr<st::EchoRoute>();
  }
  log::Infoln("[ICMP] {} {} --> {} using DIRECT", network, src.String(), dst.String());
  auto route = OpenDirectEcho(dst, flow.ident, std::move(reply));
  if (!route) {
    log::Warnln("[ICMP] failed to connect to {}", dst.String());
    return Fail(route.error());
  }
  log::Debugln("[ICMP] success connect to {}", dst.String());
  return route;
}

}  // namespace bk::listener::tun
