/*
 * Opens TCP connections, TCP listeners and UDP sockets, setting interface binding and routing mark
 * before a socket connects or binds. DialContext resolves the host and hands the addresses to a
 * serial, parallel or dual-stack strategy, which calls dialContext for a single address. The
 * listening functions share planListen, localAddrPort and prepareSocket instead. Process-wide
 * settings fill in what the option record leaves unset; they are held in atomics or under one
 * mutex and are read as copies.
 */
#include "engine/component/dialer/dialer.h"

#include "engine/common/clock/clock.h"
#include "engine/common/net/op_error.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/component/dialer/race.h"
#include "engine/component/iface/iface.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stop_token>

#ifndef IPPROTO_MPTCP
// Some system headers lack this constant. A kernel without multipath support fails the socket
// call, and dialContext then falls back to plain TCP.
#define IPPROTO_MPTCP 262
#endif

namespace bk::dialer {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Relaxed order is enough for these two atomics because each stands alone and no other data is
// published through them.
std::atomic<bool> g_concurrent{false};
std::atomic<std::int32_t> g_mark{0};
// Guards g_iface, g_finder and g_keepalive. The getters return copies, so no caller holds the lock
// while using a value, and a finder stays alive during a lookup even if it is replaced meanwhile.
std::mutex g_mu;
std::string g_iface;
InterfaceFinderPtr g_finder;
KeepAliveSettings g_keepalive;

Error ErrInvalidNetwork() { return Error("invalided network stack"); }

// Reads errno, so it must be called right after the failing system call.
Error SockErr(const char* what) { return Error::Format("{}: {}", what, std::strerror(errno)); }

// Which interface a dial or listen would bind to, before the address skip.
std::string interfaceFor(const option& o, const net::IpAddr& ip) {
  // The first source that gives a name wins: the option record, the global name, then the finder.
  // The finder is asked only for a valid address, so a listen without a remote address gets no
  // name from it.
  if (!o.interfaceName.empty()) return o.interfaceName;
  auto name = GlobalInterfaceName();
  if (!name.empty()) return name;
  if (auto f = GlobalInterfaceFinder(); f && ip.IsValid()) return f->FindInterfaceName(ip.Unmap());
  return {};
}

// Zero means unset, so an option record cannot switch off a global mark; it can only replace it.
std::int64_t markFor(const option& o) { return o.routingMark != 0 ? o.routingMark : GlobalRoutingMark(); }

Status bindToDevice(int fd, const std::string& name) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) != 0)
    return Fail(SockErr("bind to device"));
  return Ok();
}

// An empty name or a zero mark leaves that option untouched. The first failure is returned, so a
// failed binding means the mark is not tried.
Status applyControls(int fd, const SocketPlan& plan) {
  if (!plan.bindInterface.empty()) BK_CHECK(bindToDevice(fd, plan.bindInterface));
  if (plan.mark != 0) {
    sockopt::FdRawConn rc(fd);
    BK_CHECK(sockopt::RawConnMark(rc, plan.mark));
  }
  return Ok();
}

Status applyKeepAlive(int fd) {
  auto k = KeepAlive();
  int on = k.disabled ? 0 : 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return Fail(SockErr("keep-alive"));
  if (k.disabled) return Ok();
  // Zero or negative values fall back to 15 seconds. With both defaults, a silent peer is given up
  // after about 15 + 9 * 15 = 150 seconds. Results of the three tuning calls are ignored; only
  // failing to switch SO_KEEPALIVE fails the dial.
  int idle = k.idle.count() > 0 ? static_cast<int>(k.idle.count()) : 15;
  int intvl = k.interval.count() > 0 ? static_cast<int>(k.interval.count()) : 15;
  int cnt = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  return Ok();
}

// Connects s honouring the context's cancellation and deadline.
awaitable<Status> connectWithContext(ContextPtr ctx, std::shared_ptr<net::TcpConn::Socket> s,
                                     asio::ip::tcp::endpoint ep) {
  if (auto e = ctx->Err()) co_return Fail(*e);
  // The callback runs on the thread that requests the stop, so the cancel is posted to the
  // socket's own executor. Both lambdas hold the shared pointer, which keeps the socket object
  // alive until the posted cancel has run.
  std::stop_callback onCancel(ctx->Done(), [s] { asio::post(s->get_executor(), [s] { s->cancel(); }); });
  boost::system::error_code ec;
  if (auto dl = ctx->Deadline()) {
    // as_tuple makes a failed connect complete normally instead of throwing. The operator waits
    // for the first success, so a thrown error would leave the dial waiting for the timer. Index 1
    // means the deadline came first, and the losing side is cancelled.
    auto r = co_await (s->async_connect(ep, asio::as_tuple(asio::use_awaitable)) || DefaultClock().SleepUntil(*dl));
    if (r.index() == 1) co_return Fail(ErrContextDeadlineExceeded());
    ec = std::get<0>(std::get<0>(r));
  } else {
    std::tie(ec) = co_await s->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    // A cancelled connect ends with a plain "aborted" code, so the context's own error is
    // preferred as the real reason.
    if (auto e = ctx->Err()) co_return Fail(*e);
    co_return Fail(Error::FromCode(ec));
  }
  co_return Ok();
}

// Binds dialContext into the serial strategy, giving it the shape that dualStackDialContext takes
// for one family. opt comes by reference from DialContext, whose frame stays alive while it
// awaits.
awaitable<Result<net::ConnPtr>> serialFamily(ContextPtr ctx, std::string network, std::vector<net::IpAddr> ips,
                                             std::string port, const option& opt) {
  return serialDialContext(std::move(ctx), std::move(network), std::move(ips), std::move(port), opt, dialContext);
}
// The counterpart of serialFamily that races the addresses within one family.
awaitable<Result<net::ConnPtr>> parallelFamily(ContextPtr ctx, std::string network, std::vector<net::IpAddr> ips,
                                               std::string port, const option& opt) {
  return parallelDialContext(std::move(ctx), std::move(network), std::move(ips), std::move(port), opt, dialContext);
}

bool isLoopbackLiteral(const std::string& address) {
  if (auto ap = net::AddrPort::Parse(address)) return ap->Addr().IsLoopback();
  if (auto ip = net::IpAddr::Parse(address)) return ip->IsLoopback();
  return false;
}

// The control skip rule: only a parsed IP and port that is global unicast
// gets the option; ":0" and non-IP texts are not parsed and so get it.
bool controlApplies(const std::string& address) {
  if (auto ap = net::AddrPort::Parse(address)) return IsGlobalUnicast(ap->Addr());
  return true;
}

}  // namespace

void SetConcurrentDial(bool on) { g_concurrent.store(on, std::memory_order_relaxed); }
bool ConcurrentDial() { return g_concurrent.load(std::memory_order_relaxed); }
void SetGlobalInterfaceName(std::string name) {
  std::lock_guard l(g_mu);
  g_iface = std::move(name);
}
std::string GlobalInterfaceName() {
  std::lock_guard l(g_mu);
  return g_iface;
}
void SetGlobalInterfaceFinder(InterfaceFinderPtr f) {
  std::lock_guard l(g_mu);
  g_finder = std::move(f);
}
InterfaceFinderPtr GlobalInterfaceFinder() {
  std::lock_guard l(g_mu);
  return g_finder;
}
void SetGlobalRoutingMark(std::int32_t mark) { g_mark.store(mark, std::memory_order_relaxed); }
std::int32_t GlobalRoutingMark() { return g_mark.load(std::memory_order_relaxed); }
void SetKeepAlive(KeepAliveSettings k) {
  std::lock_guard l(g_mu);
  g_keepalive = k;
}
KeepAliveSettings KeepAlive() {
  std::lock_guard l(g_mu);
  return g_keepalive;
}

bool IsGlobalUnicast(const net::IpAddr& ip0) {
  auto ip = ip0.Unmap();
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast())
    return false;
  if (ip.Is4()) {
    auto b = ip.As4();
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  } else {
    auto b = ip.As16();
    // Tests for fe80::/10 by the top two bits of the second byte: febf:: matches, fec0:: does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  }
  return true;
}

// Decides without touching a socket, so the choice can be tested without privileges. The finder
// may be asked even for an address that is then skipped.
SocketPlan PlanDialSocket(const option& o, const net::IpAddr& ip) {
  SocketPlan p;
  bool applies = IsGlobalUnicast(ip);
  auto iface = interfaceFor(o, ip);
  if (!iface.empty() && applies) p.bindInterface = iface;
  auto mark = markFor(o);
  if (mark != 0 && applies) p.mark = mark;
  return p;
}

Result<net::AddrPtr> LookupLocalAddrFromIfaceName(const std::string& ifaceName, const std::string& network,
                                                  const net::IpAddr& destination, std::uint16_t port) {
  BK_TRY(auto ifc, iface::ResolveInterface(ifaceName));
  bool v4;
  // When the network names no version, an unset destination counts as IPv4, and so does a mapped
  // one such as ::ffff:127.0.0.1.
  if (network == "tcp4" || network == "udp4") v4 = true;
  else if (network == "tcp6" || network == "udp6") v4 = false;
  else v4 = !destination.IsValid() || destination.Unmap().Is4();
  BK_TRY(auto prefix, v4 ? iface::PickIPv4Addr(*ifc, destination) : iface::PickIPv6Addr(*ifc, destination));
  net::AddrPort ap(prefix.addr, port);
  if (network.starts_with("tcp")) return net::MakeTcpAddr(ap);
  if (network.starts_with("udp")) return net::MakeUdpAddr(ap);
  // Reached only after an address was found, so an unknown interface is reported before an
  // unsupported network such as "ip".
  return Fail("addr not found");
}

Status ICMPControl(int fd, const net::IpAddr& destination) {
  return applyControls(fd, PlanDialSocket(option{}, destination));
}

awaitable<Result<net::ConnPtr>> dialContext(ContextPtr ctx, std::string network, net::IpAddr ip, std::string port,
                                            const option& opt) {
  std::string address = net::JoinHostPort(ip.String(), port);
  // A custom dialer takes over completely: no socket is made here, so binding, mark, keep-alive
  // and the checks below do not apply. It also receives the "udp" networks.
  if (opt.netDialer) co_return co_await opt.netDialer->DialContext(ctx, network, address);
  if (!network.starts_with("tcp")) co_return Fail(Error::Format("dial {} {}: stream dial needs tcp", network, address));
  auto p = net::ParsePort(port);
  if (!p) co_return Failf("dial {} {}: invalid port", network, address);
  net::AddrPort to(ip.Unmap(), *p);
  auto fail = [&](const Error& e) { return Fail(net::MakeOpError("dial", network, nullptr, net::MakeTcpAddr(to), e)); };

  int family = to.Addr().Is4() ? AF_INET : AF_INET6;
  int fd = -1;
  if (opt.mpTcp) fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP);
  // Also the fallback when the multipath socket could not be created.
  if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return fail(SockErr("socket"));
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<net::TcpConn::Socket>(ex);
  boost::system::error_code ec;
  s->assign(family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  // The socket object owns the descriptor only once assign succeeds, so this path must close it by
  // hand. Later error paths leave that to the socket's destructor.
  if (ec) {
    ::close(fd);
    co_return fail(Error::FromCode(ec));
  }
  if (auto st = applyKeepAlive(fd); !st) co_return fail(st.error());
  // Binding and mark must be set before connecting, because they affect the route of the very
  // first packet.
  if (auto st = applyControls(fd, PlanDialSocket(opt, to.Addr())); !st) co_return fail(st.error());
  // Must be set before the connect. The result is ignored, so where the kernel refuses the option
  // the dial goes on with an ordinary handshake.
  if (opt.tfo) {
    // The kernel defers the handshake to the first write and sends that
    // data in the opening segment.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
  }
  auto st = co_await connectWithContext(ctx, s, to.ToTcp());
  if (!st) co_return fail(st.error());
  co_return std::make_shared<net::TcpConn>(std::move(*s));
}

awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                            const std::vector<Option>& opts) {
  option opt = ApplyOptions(opts);
  // A fixed version overrides the caller's: "tcp6" with opt.network 4 becomes "tcp4", so both the
  // lookup and the dial keep to IPv4.
  if (opt.network == 4 || opt.network == 6)
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + (opt.network == 4 ? "4" : "6");
  // The address is split and resolved before the network name is checked, so "unix" with an empty
  // address reports the missing port.
  BK_CO_TRY(auto hp, net::SplitHostPort(address));
  auto& [host, port] = hp;
  ResolverPtr r = opt.resolver ? opt.resolver : ProxyServerHostResolver();
  // 0 leaves the lookup open to both families.
  Family fam = (network == "tcp4" || network == "udp4") ? 4 : (network == "tcp6" || network == "udp6") ? 6 : 0;
  auto ips = co_await LookupIPWithResolver(ctx, host, fam, r);
  if (!ips) co_return Fail(Error::Wrap("dns resolve failed", ips.error()));
  // Mapped answers become plain IPv4 here, so the strategies see their true family.
  for (auto& ip : *ips) ip = ip.Unmap();

  bool concurrent = ConcurrentDial();
  if (network == "tcp" || network == "udp") {
    // Without concurrency, each family tries its addresses serially under the dual-stack strategy.
    // With concurrency, a preference for 4 or 6 keeps that split but races within each family, and
    // without one all addresses go into a single race.
    if (!concurrent) co_return co_await dualStackDialContext(ctx, serialFamily, network, std::move(*ips), port, opt);
    if (opt.prefer == 4 || opt.prefer == 6)
      co_return co_await dualStackDialContext(ctx, parallelFamily, network, std::move(*ips), port, opt);
    co_return co_await parallelDialContext(ctx, network, std::move(*ips), port, opt, dialContext);
  }
  // A single family needs no dual-stack split, so only the choice between racing and trying in
  // turn remains.
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) co_return co_await parallelDialContext(ctx, network, std::move(*ips), port, opt, dialContext);
    co_return co_await serialDialContext(ctx, network, std::move(*ips), port, opt, dialContext);
  }
  co_return Fail(ErrInvalidNetwork());
}

namespace {

struct ListenPlan {
  std::string iface;
  std::int64_t mark = 0;
};

ListenPlan planListen(const option& o, const std::string& address, const net::IpAddr& remote) {
  ListenPlan p;
  p.iface = interfaceFor(o, remote);
  if (remote.Unmap().IsLoopback() || isLoopbackLiteral(address)) p.iface.clear();
  bool applies = controlApplies(address);
  if (!applies) p.iface.clear();
  p.mark = applies ? markFor(o) : 0;
  return p;
}

Result<net::AddrPort> localAddrPort(const std::string& network, const std::string& address) {
  BK_TRY(auto hp, net::SplitHostPort(address.empty() ? std::string(":0") : address));
  auto port = net::ParsePort(hp.second.empty() ? "0" : hp.second);
  if (!port) return Failf("listen {} {}: invalid port", network, address);
  net::IpAddr ip;
  if (!hp.first.empty()) {
    // Only IP literals are accepted; a host name is not resolved and fails here.
    BK_TRY(ip, net::IpAddr::Parse(hp.first));
  } else {
    ip = (network.ends_with("4")) ? net::IpAddr::V4(0, 0, 0, 0) : net::IpAddr::Parse("::").value();
  }
  return net::AddrPort(ip, *port);
}

Status prepareSocket(int fd, const option& o, const ListenPlan& p) {
  // Address reuse has an effect only if it is set before bind, so callers run this between open
  // and bind.
  if (o.addrReuse) BK_CHECK(sockopt::reuseControl(fd));
  SocketPlan sp{p.iface, p.mark};
  return applyControls(fd, sp);
}

}  // namespace

awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string network, std::string address,
                                                   net::AddrPort rAddrPort, const std::vector<Option>& opts) {
  option opt = ApplyOptions(opts);
  if (!network.starts_with("udp")) co_return Fail(ErrInvalidNetwork());
  BK_CO_TRY(auto local, localAddrPort(network, address));
  auto plan = planListen(opt, address, rAddrPort.Addr());
  auto ex = co_await asio::this_coro::executor;
  net::packet::UdpConn::Socket s(ex);
  boost::system::error_code ec;
  auto ep = local.ToUdp();
  s.open(ep.protocol(), ec);
  if (ec) co_return Fail(net::MakeOpError("listen", network, nullptr, net::MakeUdpAddr(local), Error::FromCode(ec)));
  // Lets an IPv6 socket opened for plain "udp" take IPv4 traffic as well. This has to be settled
  // before bind; "udp6" keeps the system default.
  if (ep.address().is_v6() && !network.ends_with("6")) {
    int off = 0;
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (auto st = prepareSocket(s.native_handle(), opt, plan); !st)
    co_return Fail(net::MakeOpError("listen", network, nullptr, net::MakeUdpAddr(local), st.error()));
  s.bind(ep, ec);
  if (ec) co_return Fail(net::MakeOpError("listen", network, nullptr, net::MakeUdpAddr(local), Error::FromCode(ec)));
  co_return std::make_shared<net::packet::UdpConn>(std::move(s));
}

awaitable<Result<net::ListenerPtr>> Listen(ContextPtr, std::string network, std::string address,
                                           const std::vector<Option>& opts) {
  option opt = ApplyOptions(opts);
  if (!network.starts_with("tcp")) co_return Fail(ErrInvalidNetwork());
  BK_CO_TRY(auto local, localAddrPort(network, address));
  // An invalid remote address means the finder is never asked, so the interface can come only from
  // the options or the global name.
  auto plan = planListen(opt, address, net::IpAddr());
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor a(ex);
  boost::system::error_code ec;
  auto ep = local.ToTcp();
  auto err = [&](const Error& e) { return Fail(net::MakeOpError("listen", network, nullptr, net::MakeTcpAddr(local), e)); };
  a.open(ep.protocol(), ec);
  if (ec) co_return err(Error::FromCode(ec));
  if (auto st = prepareSocket(a.native_handle(), opt, plan); !st) co_return err(st.error());
  a.bind(ep, ec);
  // Listens only after a successful bind, so ec still holds the bind error and one check serves
  // both steps.
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return err(Error::FromCode(ec));
  co_return std::make_shared<net::TcpListener>(std::move(a));
}

awaitable<Result<net::ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  // WithOption replaces the whole record, so the call runs with exactly Opt. The vector lives in
  // this frame because the free function takes it by reference and may suspend.
  std::vector<Option> opts{WithOption(Opt)};
  co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address), opts);
}

awaitable<Result<net::PacketConnPtr>> Dialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                           net::AddrPort rAddrPort) {
  std::vector<Option> opts{WithOption(Opt)};
  // The namespace is spelled out because the bare name would find this member and not the free
  // function.
  co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort, opts);
}

std::shared_ptr<Dialer> NewDialer(const std::vector<Option>& opts) { return std::make_shared<Dialer>(ApplyOptions(opts)); }

}  // namespace bk::dialer
