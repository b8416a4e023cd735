/*
 * Opens TCP listeners and UDP sockets from a network name and a host:port text. PreResolve first
 * maps localhost and rejects other names, BindAddr then turns the text into an endpoint, and the
 * socket is opened, configured and bound in that order. TCP listeners are wrapped so that accepted
 * connections get keepalive applied. Failures come back as results, and an early return closes the
 * socket through its destructor.
 */
#include "engine/adapter/inbound/listen_config.h"

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace bk::adapter::inbound {
namespace asio = boost::asio;
namespace {

constexpr std::array<std::string_view, 9> kIPNetworks = {"ip",  "ip4",  "ip6",  "tcp", "tcp4",
                                                         "tcp6", "udp", "udp4", "udp6"};

// Goes by the last character, so "tcp6", "udp6" and "ip6" all count; a plain "tcp" is neither
// V6Only nor V4Only.
bool IsV6Only(std::string_view network) { return !network.empty() && network.back() == '6'; }
bool IsV4Only(std::string_view network) { return !network.empty() && network.back() == '4'; }

// host:port to a bind endpoint; an empty host is every address.
Result<net::AddrPort> BindAddr(std::string_view network, std::string_view address) {
  BK_TRY(auto hp, net::SplitHostPort(address));
  auto port = net::ParsePort(hp.second);
  if (!port) return Fail(Error::Format("invalid port: {}", hp.second));
  if (hp.first.empty()) {
    if (IsV4Only(network)) return net::AddrPort(net::IpAddr::V4(0, 0, 0, 0), *port);
    // This is the IPv6 wildcard. For plain "tcp" or "udp" the callers turn v6_only off, so the one
    // socket serves IPv4 as well.
    return net::AddrPort(net::IpAddr::V6({}), *port);
  }
  BK_TRY(auto ip, net::IpAddr::Parse(hp.first));
  return net::AddrPort(ip, *port);
}

Status SetMark(int fd, int mark) {
  // Zero means no mark; skipping the call matters because setting one needs CAP_NET_ADMIN.
  if (mark == 0) return Ok();
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    return Fail(Error::Format("set routing mark: {}", std::strerror(errno)));
  }
  return Ok();
}

// Forwards everything to the wrapped listener and only touches accepted connections.
class KeepAliveListener final : public net::Listener {
 public:
  explicit KeepAliveListener(net::ListenerPtr l) : l_(std::move(l)) {}
  awaitable<Result<net::ConnPtr>> Accept() override {
    auto c = co_await l_->Accept();
    // Keepalive is best effort: its result is dropped and the connection is still returned. An
    // accept error passes through unchanged.
    if (c) (void)component::keepalive::TcpKeepAlive(**c);
    co_return c;
  }
  Status Close() override { return l_->Close(); }
  net::AddrPtr Addr() const override { return l_->Addr(); }

 private:
  net::ListenerPtr l_;
};

}  // namespace

net::ListenerPtr WithKeepAlive(net::ListenerPtr l) { return std::make_shared<KeepAliveListener>(std::move(l)); }

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (std::find(kIPNetworks.begin(), kIPNetworks.end(), network) == kIPNetworks.end()) return std::string(address);
  auto hp = net::SplitHostPort(address);
  // An address that can't be split isn't reported here; BindAddr splits it again and returns that
  // error.
  if (!hp || hp->first.empty()) return std::string(address);
  if (hp->first == "localhost") {
    // "localhost" is mapped by hand without a lookup: "tcp6" gives ::1, while "tcp" and "tcp4"
    // both give 127.0.0.1.
    if (IsV6Only(network)) return "[::1]:" + hp->second;
    return "127.0.0.1:" + hp->second;
  }
  if (!net::IpAddr::Parse(hp->first)) return Fail(Error::Format("invalid network address: {}", address));
  return std::string(address);
}

awaitable<Result<net::ListenerPtr>> ListenConfig::Listen(ContextPtr, std::string network, std::string address) {
  BK_CO_TRY(auto addr, PreResolve(network, address));
  BK_CO_TRY(auto at, BindAddr(network, addr));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor a(ex);
  auto ep = at.ToTcp();
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  auto fail = [&](const Error& cause) -> Result<net::ListenerPtr> {
    return Fail(Error::Wrap(fmt::format("listen tcp {}", addr), cause));
  };
  if (ec) co_return fail(Error::FromCode(ec));
  int fd = a.native_handle();
  // Set before bind, as the system requires. bind overwrites ec, so a failure of this option or of
  // reuse_address doesn't stop the listen.
  if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(IsV6Only(network)), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (auto s = SetMark(fd, route_mark_); !s) co_return fail(s.error());
  // Read once per Listen, so a later SetTfo affects only listeners opened after it. The listener
  // works without fast open, hence the ignored result.
  if (Tfo()) {
    int qlen = 256;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen));
  }
  a.bind(ep, ec);
  // Skipped when bind failed, so that ec still holds the bind error for the check below.
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(Error::FromCode(ec));
  co_return WithKeepAlive(std::make_shared<net::TcpListener>(std::move(a)));
}

awaitable<Result<net::PacketConnPtr>> ListenConfig::ListenPacket(ContextPtr, std::string network,
                                                                 std::string address) {
  BK_CO_TRY(auto addr, PreResolve(network, address));
  BK_CO_TRY(auto at, BindAddr(network, addr));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  auto ep = at.ToUdp();
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  auto fail = [&](const Error& cause) -> Result<net::PacketConnPtr> {
    return Fail(Error::Wrap(fmt::format("listen udp {}", addr), cause));
  };
  if (ec) co_return fail(Error::FromCode(ec));
  if (ep.address().is_v6()) s.set_option(asio::ip::v6_only(IsV6Only(network)), ec);
  // Unlike the socket options around it, a mark that can't be set fails the call, so no socket is
  // returned without its requested mark.
  if (auto st = SetMark(s.native_handle(), route_mark_); !st) co_return fail(st.error());
  // A socket being closed on its own worker may still hold the port for a
  // moment; a re-created listener on the same address must not fail on it.
  s.set_option(asio::socket_base::reuse_address(true), ec);
  s.bind(ep, ec);
  if (ec) co_return fail(Error::FromCode(ec));
  // The socket is moved into the UdpConn, which owns it from here on.
  co_return std::make_shared<net::packet::UdpConn>(std::move(s));
}

}  // namespace bk::adapter::inbound
