/*
 * Takes TCP connections and UDP datagrams that the kernel diverts to transparent sockets and hands
 * them to the tunnel together with the destination the client originally wanted. For TCP that is
 * the accepted socket's local address; for UDP it is read from the ancillary data of each
 * datagram. UDP replies leave through a separate socket bound to the remote address and connected
 * to the client, shared through the tunnel's NAT table under that address pair. The reading loops
 * are spawned coroutines that hold their listener or socket alive; closing sets a flag before the
 * socket is closed, so that the listener loops can tell shutdown from a passing error.
 */
#include "engine/listener/tproxy/tproxy.h"

#include "engine/adapter/inbound/accept_backoff.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/runtime.h"
#include "engine/common/buf/buffer.h"
#include "engine/component/keepalive/keepalive.h"
#include "engine/log/log.h"
#include "engine/transport/socks5/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace bk::listener::tproxy {
namespace asio = boost::asio;
namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;
namespace {

// One number serves both as the socket option and as the type of the control message it produces,
// so SetTransparentOptions and GetOrigDst must agree on it.
constexpr int kRecvOrigDstAddr = 20;     // IP_RECVORIGDSTADDR / IP_ORIGDSTADDR
constexpr int kV6RecvOrigDstAddr = 74;   // IPV6_RECVORIGDSTADDR / IPV6_ORIGDSTADDR
// Room for all control messages of one datagram. If it were too small the kernel would cut them
// off, and a datagram without its original destination is dropped.
constexpr std::size_t kOobSize = 1024;
constexpr std::size_t kDatagramSize = 16384;

// Reads errno at the moment of the call, so build the error before anything else can change it.
// The fail lambdas below keep to this: their argument is evaluated before they close the
// descriptor.
Error Errno(std::string_view what) { return Error::Format("{}: {}", what, std::strerror(errno)); }

// Switches on a boolean option; the value passed is fixed at 1.
Status SetInt(int fd, int level, int opt, std::string_view what) {
  int one = 1;
  if (::setsockopt(fd, level, opt, &one, sizeof(one)) != 0) return Fail(Errno(what));
  return Ok();
}

// Storage for either address family, with the exact length that bind and connect expect for it.
struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// IPv4 stays IPv4 for an IPv4 socket; everything else is an IPv6 address
// with a numeric zone as scope id.
Endpoint ToSockaddr(const net::AddrPort& ap, bool v4) {
  Endpoint e;
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(ap.Port());
    auto b = ap.Addr().Unmap().As4();
    std::memcpy(&a->sin_addr, b.data(), 4);
    e.len = sizeof(sockaddr_in);
    return e;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&e.ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(ap.Port());
  auto b = ap.Addr().As16();
  std::memcpy(&a->sin6_addr, b.data(), 16);
  const auto& zone = ap.Addr().Zone();
  std::uint32_t scope = 0;
  if (!zone.empty()) {
    auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    // The whole zone must be a number: "3" gives scope 3, while "eth0" and "3x" give 0.
    if (ec != std::errc() || p != zone.data() + zone.size()) scope = 0;
  }
  a->sin6_scope_id = scope;
  e.len = sizeof(sockaddr_in6);
  return e;
}

std::optional<net::AddrPort> FromSockaddr(const void* p, std::size_t len) {
  sockaddr_storage ss{};
  // Copied into aligned storage, since control message data need not be aligned for a sockaddr.
  // Input too short to hold a family leaves the zeroed one, and the result is then nullopt.
  std::memcpy(&ss, p, std::min(len, sizeof(ss)));
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a->sin_addr, 4);
    return net::AddrPort(net::IpAddr::V4(b), ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a->sin6_addr, 16);
    return net::AddrPort(net::IpAddr::V6(b), ntohs(a->sin6_port));
  }
  return std::nullopt;
}

socks5::Addr SocksOf(const net::AddrPort& ap) { return socks5::AddrFromStdAddrPort(ap.Addr().Unmap(), ap.Port()); }

// One received datagram. Replies go through the flow's reply socket.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // pc is the socket the datagram arrived on, client is its sender, and tunnel supplies the NAT
  // table in which WriteBack finds the reply socket.
  Packet(net::PacketConnPtr pc, net::AddrPort client, buf::Buffer data, constant::TunnelPtr tunnel,
         inbound::Additions additions)
      : pc_(std::move(pc)),
        client_(std::move(client)),
        data_(std::move(data)),
        tunnel_(std::move(tunnel)),
        additions_(std::move(additions)) {}
  // A view into data_, which Drop releases, so finish with the view before dropping the packet.
  std::span<const std::byte> Data() const override { return data_.Bytes(); }
  void Drop() override { data_.Release(); }
  // The client's address, not that of a socket here; InAddr reports the receiving socket.
  net::AddrPtr LocalAddr() const override { return net::MakeUdpAddr(client_); }
  net::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
  awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr addr) override {
    auto ap = addr ? addr->AddrPort() : std::nullopt;
    // A null, non-UDP or invalid address is refused here, because it would become the bind address
    // of the reply socket.
    if (!addr || addr->Network() != "udp" || !ap || !ap->IsValid()) {
      co_return Fail(Error::Format("rAddr is not udp address: {}", addr ? addr->String() : "<nil>"));
    }
    BK_CO_TRY(auto conn, co_await CreateOrGetLocalConn(*ap, client_, tunnel_, additions_));
    // The socket is connected to the client; naming it again is allowed.
    co_return co_await conn->WriteTo(b, net::MakeUdpAddr(client_));
  }

 private:
  // Used for InAddr only; replies do not go out through it.
  net::PacketConnPtr pc_;
  net::AddrPort client_;
  buf::Buffer data_;
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
};

// Shared by ReadLoop and LocalConnReadLoop. dst is where the client wanted to send, and it becomes
// the target of the metadata given to the tunnel.
void HandlePacketConn(net::PacketConnPtr pc, buf::Buffer data, net::AddrPort client, const net::AddrPort& dst,
                      const constant::TunnelPtr& tunnel, inbound::Additions additions) {
  auto packet = std::make_shared<Packet>(std::move(pc), std::move(client), std::move(data), tunnel, additions);
  auto [p, m] = inbound::NewPacket(SocksOf(dst), packet, constant::Type::TPROXY, additions);
  tunnel->HandleUDPPacket(std::move(p), std::move(m));
}

// A UDP socket bound to bind_to (any address, thanks to IP_TRANSPARENT)
// and connected to connect_to.
Result<int> DialUDPHere(const net::AddrPort& bind_to, const net::AddrPort& connect_to) {
  // An IPv4 socket needs both ends to be IPv4 after unmapping; a mixed pair gets an IPv6 socket.
  bool v4 = bind_to.Addr().Unmap().Is4() && connect_to.Addr().Unmap().Is4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket"));
  auto fail = [fd](Error e) -> Result<int> {
    ::close(fd);
    return Fail(std::move(e));
  };
  // Two clients of one server need two sockets bound to the same remote address, which bind
  // permits only with this option set beforehand.
  if (auto st = SetInt(fd, SOL_SOCKET, SO_REUSEADDR, "set SO_REUSEADDR"); !st) return fail(st.error());
  // Must come before bind, which otherwise rejects an address that does not belong to this host.
  if (auto st = SetInt(fd, SOL_IP, IP_TRANSPARENT, "set IP_TRANSPARENT"); !st) return fail(st.error());
  auto b = ToSockaddr(bind_to, v4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&b.ss), b.len) != 0) return fail(Errno("bind"));
  auto c = ToSockaddr(connect_to, v4);
  // Once connected, the socket receives only datagrams from this client, which lets
  // LocalConnReadLoop treat both addresses as fixed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&c.ss), c.len) != 0) return fail(Errno("connect"));
  return fd;
}

// Guards Dialer(), which is written by SetReplySocketDialer and read by ListenLocalConn.
std::mutex& DialerMu() {
  static std::mutex mu;
  return mu;
}
// Empty until one is set; ListenLocalConn then uses DialUDPHere.
ReplySocketDialer& Dialer() {
  static ReplySocketDialer d;
  return d;
}

// Reads what the client keeps sending to the same destination once the reply socket exists. The
// socket's two ends already give client and destination, so no ancillary data is needed, and each
// datagram enters the tunnel the same way as one from ReadLoop.
awaitable<void> LocalConnReadLoop(std::shared_ptr<net::packet::UdpConn> conn, net::AddrPort destination,
                                  net::AddrPort client, constant::TunnelPtr tunnel, inbound::Additions additions) {
  log::Debugln("TProxy listenLocalConn rAddr={} lAddr={}", destination.String(), client.String());
  inbound::AcceptBackoff backoff;
  for (;;) {
    // A fresh buffer each round, since the packet takes the filled one with it.
    auto b = buf::NewSize(kDatagramSize);
    auto r = co_await conn->ReadFrom(b.FreeBytes());
    if (!r) {
      if (r.error().Is(ErrNetClosed()) || !conn->socket().is_open()) break;
      // Nothing was read: wait out resource errors, hand on no empty datagram.
      co_await backoff.Failed(r.error());
      continue;
    }
    backoff.Succeeded();
    b.Extend(r->n);
    HandlePacketConn(conn, std::move(b), client, destination, tunnel, additions);
  }
  log::Debugln("TProxy local conn listener exit.. rAddr={} lAddr={}", destination.String(), client.String());
}

Result<net::PacketConnPtr> ListenLocalConn(const net::AddrPort& destination, const net::AddrPort& client,
                                           const constant::TunnelPtr& tunnel, const inbound::Additions& additions) {
  ReplySocketDialer dial;
  {
    // Copied under the lock and called outside it, so a slow dialer does not hold up others and
    // may itself call SetReplySocketDialer without a deadlock.
    std::lock_guard lk(DialerMu());
    dial = Dialer();
  }
  BK_TRY(int fd, dial ? dial(destination, client) : DialUDPHere(destination, client));
  auto ex = async::Runtime::Default().NextExecutor();
  // Same test as in DialUDPHere, because assign has to be told the family the descriptor was
  // opened with. A replacement dialer must choose the family by this rule too.
  bool v4 = destination.Addr().Unmap().Is4() && client.Addr().Unmap().Is4();
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  // From here on the asio socket owns the descriptor; only if assign fails does it still have to
  // be closed by hand.
  s.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::Format("assign: {}", ec.message()));
  }
  auto conn = std::make_shared<net::packet::UdpConn>(std::move(s));
  // The loop holds its own reference, so the socket stays open until it is closed, even if the
  // caller drops the returned pointer.
  async::Spawn(ex, LocalConnReadLoop(conn, destination, client, tunnel, additions));
  return net::PacketConnPtr(conn);
}

bool HostIsIPv4(std::string_view host) {
  auto ip = net::IpAddr::Parse(host);
  return ip && (ip->Is4() || ip->Is4In6());
}

awaitable<void> AcceptLoop(ListenerPtr l, constant::TunnelPtr tunnel, inbound::Additions additions) {
  inbound::AcceptBackoff backoff;
  for (;;) {
    auto c = co_await l->Socket()->Accept();
    if (!c) {
      // An accept error ends the loop only after Close; any other is waited out, so running out of
      // descriptors does not turn this into a busy loop.
      if (l->Closed()) co_return;
      co_await backoff.Failed(c.error());
      continue;
    }
    backoff.Succeeded();
    auto conn = std::move(*c);
    // TPROXY leaves the destination address of the connection untouched, so the local address of
    // the accepted socket is the original destination.
    auto local = conn->LocalAddr() ? conn->LocalAddr()->AddrPort() : std::nullopt;
    if (!local) {
      (void)conn->Close();
      continue;
    }
    (void)component::keepalive::TcpKeepAlive(*conn);
    // Built anew for each connection so that the configured list stays unchanged.
    inbound::Additions all;
    all.reserve(additions.size() + 1);
    all.push_back(inbound::WithInAddr(l->Socket()->Addr()));
    all.insert(all.end(), additions.begin(), additions.end());
    auto [hand, m] = inbound::NewSocket(SocksOf(*local), conn, constant::Type::TPROXY, all);
    tunnel->HandleTCPConn(std::move(hand), std::move(m));
  }
}

awaitable<void> ReadLoop(UDPListenerPtr l, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto pc = l->Socket();
  // The raw descriptor is needed for recvmsg, which also returns the ancillary data. It is
  // borrowed: pc stays the owner and lives as long as the loop.
  const int fd = pc->socket().native_handle();
  std::array<std::byte, kOobSize> oob{};
  inbound::AcceptBackoff backoff;
  for (;;) {
    auto b = buf::NewSize(kDatagramSize);
    auto room = b.FreeBytes();
    sockaddr_storage from{};
    iovec iov{room.data(), room.size()};
    // Set up again every round, because recvmsg overwrites the name and control lengths with what
    // it actually stored.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = oob.data();
    msg.msg_controllen = oob.size();
    // Must not block the executor's thread; the loop reads first and waits for readability only
    // when nothing is queued.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // Saved at once, since later calls can change errno and the coroutine may resume on another
      // thread.
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        auto st = co_await pc->WaitReadable();
        if (!st && l->Closed()) co_return;
        if (!st) co_await backoff.Failed(st.error());
        continue;
      }
      if (l->Closed()) co_return;
      co_await backoff.Failed(Error::Format("recvmsg: {}", std::strerror(err)));
      continue;
    }
    backoff.Succeeded();
    b.Extend(static_cast<std::size_t>(n));
    // msg_controllen now holds the number of bytes the kernel wrote, so leftovers of an earlier
    // datagram in oob are not parsed.
    std::span<const std::byte> control(oob.data(), msg.msg_controllen);
    auto dst = GetOrigDst(control);
    // Without an original destination there is nowhere to send the datagram, so it is dropped.
    if (!dst) continue;
    auto sender = FromSockaddr(&from, msg.msg_namelen);
    if (!sender) continue;
    inbound::Additions mine = additions;
    // Added to a copy, as the DSCP value differs from datagram to datagram.
    mine.push_back(inbound::WithDSCP(GetDSCP(control)));
    auto client = *sender;
    // An IPv6 socket reports an IPv4 sender as ::ffff:10.0.0.2. Unmapping it lets the reply socket
    // be plain IPv4 and keeps one spelling of the client in the NAT keys.
    if (dst->Addr().Is4() && client.Addr().Is4In6()) client = client.Unmap();
    HandlePacketConn(pc, std::move(b), std::move(client), *dst, tunnel, std::move(mine));
  }
}

// The defaults apply only to an empty list; a caller that passes any addition gets neither of
// them.
inbound::Additions Defaults(inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TPROXY"), inbound::WithSpecialRules("")};
  return additions;
}

}  // namespace

// Prefers the address really bound, which matters for port 0, and falls back to the configured
// text.
std::string Listener::Address() const { return l_->Addr() ? l_->Addr()->String() : addr_; }
Status Listener::Close() {
  // Set before the socket is closed: AcceptLoop wakes up with an error and must find the flag set,
  // or it would back off and try again.
  closed_.store(true);
  return l_->Close();
}

std::string UDPListener::Address() const { return pc_->LocalAddr() ? pc_->LocalAddr()->String() : addr_; }
Status UDPListener::Close() {
  // Same order as in Listener::Close, here for ReadLoop.
  closed_.store(true);
  return pc_->Close();
}

// On success the caller owns the returned descriptor.
Result<int> DialUDP(const net::AddrPort& bind_to, const net::AddrPort& connect_to) {
  return DialUDPHere(bind_to, connect_to);
}

// Affects reply sockets made from now on; those already in a NAT table stay in use. An empty
// function brings back the built-in dialer.
void SetReplySocketDialer(ReplySocketDialer dialer) {
  std::lock_guard lk(DialerMu());
  Dialer() = std::move(dialer);
}

// An IPv6 socket gets the IPv4 options as well, because in dual-stack use it also receives IPv4
// datagrams, whose destination arrives as an IP-level message.
Status SetTransparentOptions(int fd, bool ipv6) {
  BK_CHECK(SetInt(fd, SOL_SOCKET, SO_REUSEADDR, "set SO_REUSEADDR"));
  BK_CHECK(SetInt(fd, SOL_IP, IP_TRANSPARENT, "set IP_TRANSPARENT"));
  if (ipv6) BK_CHECK(SetInt(fd, SOL_IPV6, IPV6_TRANSPARENT, "set IPV6_TRANSPARENT"));
  BK_CHECK(SetInt(fd, SOL_IP, kRecvOrigDstAddr, "set IP_RECVORIGDSTADDR"));
  if (ipv6) BK_CHECK(SetInt(fd, SOL_IPV6, kV6RecvOrigDstAddr, "set IPV6_RECVORIGDSTADDR"));
  // DSCP marks are informational: a kernel without them still proxies.
  if (SetInt(fd, SOL_IP, IP_RECVTOS, "set IP_RECVTOS") && ipv6) {
    (void)SetInt(fd, SOL_IPV6, IPV6_RECVTCLASS, "set IPV6_RECVTCLASS");
  }
  return Ok();
}

// Walks all control messages, since others such as the TOS byte may come before the address.
Result<net::AddrPort> GetOrigDst(std::span<const std::byte> oob) {
  msghdr msg{};
  msg.msg_control = const_cast<std::byte*>(oob.data());
  msg.msg_controllen = oob.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // A length below the bare header would make the subtraction on the next line wrap around to a
    // huge value.
    if (c->cmsg_len < CMSG_LEN(0)) break;
    std::size_t len = c->cmsg_len - CMSG_LEN(0);
    // With a 16-byte header, an IPv4 message has cmsg_len 32, which leaves 16 bytes, just enough
    // for a sockaddr_in.
    bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == kRecvOrigDstAddr && len >= sizeof(sockaddr_in);
    bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == kV6RecvOrigDstAddr && len >= sizeof(sockaddr_in6);
    if (!v4 && !v6) continue;
    auto ap = FromSockaddr(CMSG_DATA(c), len);
    // The family inside the payload must also agree with the level of the message; on a mismatch
    // the search goes on.
    if (ap && ap->Addr().Is4() == v4) return *ap;
  }
  return Fail("no original destination in ancillary data");
}

// Looks at the first control message only, unlike GetOrigDst, and returns 0 if that is neither TOS
// nor traffic class.
std::uint8_t GetDSCP(std::span<const std::byte> oob) {
  msghdr msg{};
  msg.msg_control = const_cast<std::byte*>(oob.data());
  msg.msg_controllen = oob.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_len <= CMSG_LEN(0)) return 0;
  bool tos = c->cmsg_level == SOL_IP && c->cmsg_type == IP_TOS;
  bool tclass = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_TCLASS;
  if (!tos && !tclass) return 0;
  // DSCP is the upper six bits of the byte and the lower two are ECN: 0xb8 >> 2 gives 46.
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(*CMSG_DATA(c)) >> 2);
}

// Opens, binds and configures the socket, and for TCP starts listening. The caller owns the
// returned descriptor; every failure after the socket call closes it.
Result<int> ListenTransparent(const std::string& addr, bool udp) {
  BK_TRY(auto hp, net::SplitHostPort(addr));
  auto port = net::ParsePort(hp.second);
  if (!port) return Fail(Error::Format("invalid port: {}", hp.second));
  bool v4 = HostIsIPv4(hp.first);
  // With an empty host, as in ":7893", this stays the IPv6 wildcard address and v4 is false.
  net::IpAddr ip = net::IpAddr::V6({});
  if (!hp.first.empty()) {
    BK_TRY(ip, net::IpAddr::Parse(hp.first));
  }
  int fd = ::socket(v4 ? AF_INET : AF_INET6, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket"));
  auto fail = [fd](Error e) -> Result<int> {
    ::close(fd);
    return Fail(std::move(e));
  };
  // TCP needs this before bind to restart while old connections linger. UDP gets it only after
  // bind, from SetTransparentOptions, so binding a port that another UDP socket holds fails
  // instead of sharing it.
  if (!udp) (void)SetInt(fd, SOL_SOCKET, SO_REUSEADDR, "set SO_REUSEADDR");
  auto ep = ToSockaddr(net::AddrPort(ip, *port), v4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ep.ss), ep.len) != 0) return fail(Errno("bind"));
  if (!udp && ::listen(fd, SOMAXCONN) != 0) return fail(Errno("listen"));
  if (auto st = SetTransparentOptions(fd, !v4); !st) return fail(st.error());
  return fd;
}

// Takes ownership of fd, even on failure. The family is asked from the socket itself, so fd need
// not come from ListenTransparent in this process.
awaitable<Result<ListenerPtr>> Serve(int fd, std::string addr, constant::TunnelPtr tunnel,
                                     inbound::Additions additions) {
  auto ex = co_await asio::this_coro::executor;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  asio::ip::tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.assign(ss.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Fail(Error::Format("assign: {}", ec.message()));
  }
  auto l = std::make_shared<Listener>(std::make_shared<net::TcpListener>(std::move(a)), std::move(addr));
  // The loop shares ownership of the listener, so dropping the returned pointer does not stop it;
  // Close does.
  async::Spawn(ex, AcceptLoop(l, std::move(tunnel), Defaults(std::move(additions))));
  co_return l;
}

// The UDP counterpart of Serve, with the same ownership of fd. ReadLoop depends on the options
// from SetTransparentOptions being set, or it finds no destination and drops each datagram.
awaitable<Result<UDPListenerPtr>> ServeUDP(int fd, std::string addr, constant::TunnelPtr tunnel,
                                           inbound::Additions additions) {
  auto ex = co_await asio::this_coro::executor;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.assign(ss.ss_family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Fail(Error::Format("assign: {}", ec.message()));
  }
  auto l = std::make_shared<UDPListener>(std::make_shared<net::packet::UdpConn>(std::move(s)), std::move(addr));
  async::Spawn(ex, ReadLoop(l, std::move(tunnel), Defaults(std::move(additions))));
  co_return l;
}

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  // A bad address or a failed bind returns here, before any loop is spawned.
  BK_CO_TRY(int fd, ListenTransparent(addr, false));
  co_return co_await Serve(fd, std::move(addr), std::move(tunnel), std::move(additions));
}

awaitable<Result<UDPListenerPtr>> NewUDP(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  BK_CO_TRY(int fd, ListenTransparent(addr, true));
  co_return co_await ServeUDP(fd, std::move(addr), std::move(tunnel), std::move(additions));
}

// Finds the reply socket for a client and remote address, or makes it. When several replies come
// at once, the call that creates the lock entry makes the socket and the others wait for it.
awaitable<Result<net::PacketConnPtr>> CreateOrGetLocalConn(net::AddrPort destination, net::AddrPort client,
                                                           constant::TunnelPtr tunnel,
                                                           inbound::Additions additions) {
  auto nat = tunnel ? tunnel->NatTable() : nullptr;
  if (!nat) co_return Fail("cond is nil, nat entry not exist");
  const auto remote_key = destination.String();
  const auto local_key = client.String();
  if (auto c = nat->GetForLocalConn(local_key, remote_key)) co_return c;
  // loaded is false for the call that created the lock, and that call must go on to delete it;
  // true means another call is at work.
  auto [lock, loaded] = nat->GetOrCreateLockForLocalConn(local_key, remote_key);
  if (!lock) co_return Fail("cond is nil, nat entry not exist");
  if (loaded) {
    // Another reply is making the socket; its lock is released once done.
    auto guard = co_await lock->Lock();
    // The maker stores the socket before it gives up the lock, so finding nothing here means that
    // its attempt failed.
    if (auto c = nat->GetForLocalConn(local_key, remote_key)) co_return c;
    co_return Fail("localConn is nil, nat entry not exist");
  }
  auto conn = ListenLocalConn(destination, client, tunnel, additions);
  if (!conn) {
    log::Errorln("listenLocalConn failed with error: {}, packet loss (rAddr[netip.AddrPort]={} lAddr[netip.AddrPort]={})",
                 conn.error().Message(), destination.String(), client.String());
  } else {
    // Has to precede the deletion of the lock below, or the waiters would wake and find no socket.
    nat->AddForLocalConn(local_key, remote_key, *conn);
  }
  // Removing the lock entry releases the held lock and so wakes the waiters.
  nat->DeleteLockForLocalConn(local_key, remote_key);
  // A failure leaves neither socket nor lock entry behind, so the next reply tries afresh.
  if (!conn) co_return Fail(conn.error());
  co_return *conn;
}

}  // namespace bk::listener::tproxy
