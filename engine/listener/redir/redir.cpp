/*
 * Accepts TCP connections that the firewall redirected to this port and passes them to the tunnel
 * with the destination the client first wanted. New parses the address and opens the socket, Serve
 * starts AcceptLoop on it, and the loop asks the kernel for each connection's original target
 * through ParserPacket.
 */
#include "engine/listener/redir/redir.h"

#include "engine/adapter/inbound/accept_backoff.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace bk::listener::redir {
namespace asio = boost::asio;
namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;
namespace {

constexpr int kSoOriginalDst = 80;

// Reads a raw socket address, 16 bytes for IPv4 or 28 for IPv6, and rewrites it as a SOCKS5
// address: type, address, port. The port sits in bytes 2 and 3 in network order, which SOCKS5 uses
// too, so it is copied unswapped: 0x01 0xBB stays 443.
Result<socks5::Addr> GetOrigDst(int fd, bool v4) {
  std::array<std::uint8_t, 28> raw{};
  socklen_t len = v4 ? 16 : 28;
  int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  if (::getsockopt(fd, level, kSoOriginalDst, raw.data(), &len) != 0) {
    return Fail(Error(std::strerror(errno)));
  }
  socks5::Addr out;
  if (v4) {
    out = {socks5::kAtypIPv4, raw[4], raw[5], raw[6], raw[7], raw[2], raw[3]};
  } else {
    out.push_back(socks5::kAtypIPv6);
    // The IPv6 address fills bytes 8 to 23, after the four-byte flow label.
    out.insert(out.end(), raw.begin() + 8, raw.begin() + 24);
    out.push_back(raw[2]);
    out.push_back(raw[3]);
  }
  return out;
}

awaitable<void> AcceptLoop(ListenerPtr l, constant::TunnelPtr tunnel, inbound::Additions additions) {
  inbound::AcceptBackoff backoff;
  for (;;) {
    auto c = co_await l->Socket()->Accept();
    if (!c) {
      // A failed accept ends the loop only after Close; other errors wait in the backoff and are
      // retried.
      if (l->Closed()) co_return;
      co_await backoff.Failed(c.error());
      continue;
    }
    backoff.Succeeded();
    auto conn = std::move(*c);
    auto target = ParserPacket(*conn);
    // Without a destination there is nowhere to send the connection, so it is dropped and the loop
    // goes on.
    if (!target) {
      (void)conn->Close();
      continue;
    }
    (void)component::keepalive::TcpKeepAlive(*conn);
    auto [hand, m] = inbound::NewSocket(*target, conn, constant::Type::REDIR, additions);
    tunnel->HandleTCPConn(std::move(hand), std::move(m));
  }
}

}  // namespace

std::string Listener::Address() const { return l_->Addr() ? l_->Addr()->String() : addr_; }
Status Listener::Close() {
  // Set before the socket closes, so that AcceptLoop can tell the resulting accept error from a
  // passing one.
  closed_.store(true);
  return l_->Close();
}

Result<socks5::Addr> ParserPacket(net::Conn& c) {
  int fd = c.NativeHandle();
  if (fd < 0 || !dynamic_cast<net::TcpConn*>(&c)) return Fail("only work with TCP connection");
  auto local = c.LocalAddr() ? c.LocalAddr()->AddrPort() : std::nullopt;
  // A dual-stack socket shows IPv4 clients as ::ffff:a.b.c.d; Unmap makes them count as IPv4, so
  // the lookup uses the IPv4 level.
  bool v4 = local && local->Addr().Unmap().Is4();
  return GetOrigDst(fd, v4);
}

awaitable<ListenerPtr> Serve(net::ListenerPtr sock, std::string addr, constant::TunnelPtr tunnel,
                             inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-REDIR"), inbound::WithSpecialRules("")};
  auto l = std::make_shared<Listener>(std::move(sock), std::move(addr));
  auto ex = co_await asio::this_coro::executor;
  // The loop shares ownership of the listener, so dropping the returned pointer does not stop it;
  // Close does.
  async::Spawn(ex, AcceptLoop(l, std::move(tunnel), std::move(additions)));
  co_return l;
}

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) co_return Fail(hp.error());
  auto port = net::ParsePort(hp->second);
  if (!port) co_return Fail(Error::Format("invalid port: {}", hp->second));
  // Used when the host is empty: ":7892" listens on the unspecified IPv6 address.
  net::IpAddr ip = net::IpAddr::V6({});
  if (!hp->first.empty()) {
    BK_CO_TRY(ip, net::IpAddr::Parse(hp->first));
  }
  auto ex = co_await asio::this_coro::executor;
  BK_CO_TRY(auto sock, net::TcpListener::Listen(ex, net::AddrPort(ip, *port)));
  co_return co_await Serve(std::move(sock), std::move(addr), std::move(tunnel), std::move(additions));
}

}  // namespace bk::listener::redir
