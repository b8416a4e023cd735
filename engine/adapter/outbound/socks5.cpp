/*
 * Reaches destinations through a SOCKS5 server, optionally inside TLS. For TCP it dials the
 * server, layers TLS if configured, asks for the target and hands back the same connection. For
 * UDP that connection only controls an association: datagrams go through a separate packet socket
 * to the relay address the server names, each with a SOCKS5 header. The two live and die together,
 * since closing the packet connection closes the control connection, and the end of the control
 * connection closes the packet socket.
 */
#include "engine/adapter/outbound/socks5.h"

#include "engine/common/async/runtime.h"

#include <cstring>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::outbound {
namespace {

namespace socks5 = transport::socks5;

// Presents the relay as an ordinary packet connection by adding the SOCKS5 header on writes and
// removing it on reads. It also holds the control connection, without which the association would
// end.
class socksPacketConn final : public net::PacketConn {
 public:
  socksPacketConn(net::PacketConnPtr pc, net::AddrPort rAddr, net::ConnPtr tcp)
      : pc_(std::move(pc)), rAddr_(rAddr), tcpConn_(std::move(tcp)) {}

  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to.get());
    auto packet = socks5::EncodeUDPPacket(addr, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    if (!packet) co_return Fail(packet.error());
    // Goes to the relay, not to the destination, which travels in the header.
    auto w = co_await pc_->WriteTo(std::as_bytes(std::span(*packet)), net::MakeUdpAddr(rAddr_));
    if (!w) co_return Fail(w.error());
    // Reports the payload alone: 1 byte to an IPv4 target is sent as 11, with a 10-byte header,
    // yet returns 1.
    co_return b.size();
  }

  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override {
    // The datagram lands in the caller's buffer with its header, so b needs room for both.
    auto r = co_await pc_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    auto view = std::span(reinterpret_cast<const std::uint8_t*>(b.data()), r->n);
    BK_CO_TRY(auto pkt, socks5::DecodeUDPPacket(view));
    // Converted before the move below, which overwrites the front of b where the header was.
    auto sa = socks5::ToSocketAddr(pkt.addr);
    // The caller is given an IP and port as the source, so a domain name here fails the read.
    if (!sa.IsIP()) co_return Fail("parse udp addr error");
    std::size_t n = pkt.payload.size();
    // The payload shifts down within the same buffer and the ranges may overlap, which memcpy does
    // not allow.
    std::memmove(b.data(), pkt.payload.data(), n);
    co_return net::PacketRead{n, net::MakeUdpAddr(sa.AddrPort())};
  }

  // Closing the control connection also ends the read in drainControl, which then closes both
  // connections again.
  Status Close() override {
    (void)tcpConn_->Close();
    return pc_->Close();
  }
  net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  // Deadlines are the socket's own.
  net::Unwrappable* Upstream() const override { return pc_.get(); }
  Status SetDeadline(net::Time t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(net::Time t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return pc_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr pc_;
  net::AddrPort rAddr_;
  net::ConnPtr tcpConn_;
};

// The association lives as long as its control connection.
awaitable<void> drainControl(net::ConnPtr tcp, net::PacketConnPtr udp) {
  std::array<std::byte, 512> sink{};
  for (;;) {
    // The bytes are discarded; the read is there to notice when the connection ends.
    auto r = co_await tcp->Read(sink);
    if (!r) break;
  }
  (void)tcp->Close();
  (void)udp->Close();
}

}  // namespace

// Builds the address form used in requests: type, address, port. The host name wins over the IP,
// so the server does the resolving. For example.com and port 443 that is the domain type, 11, the
// 11 letters, then 0x01 0xBB, 15 bytes in all.
Result<socks5::Addr> serializesSocksAddr(const constant::Metadata& m) {
  socks5::Addr a;
  if (!m.Host.empty()) {
    // The length has to fit one byte; 256 would be written as 0 and the server would misread what
    // follows.
    if (m.Host.size() > 255) return Failf("host name of {} bytes is too long for SOCKS5", m.Host.size());
    a.push_back(socks5::kAtypDomainName);
    a.push_back(static_cast<std::uint8_t>(m.Host.size()));
    a.insert(a.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    a.push_back(socks5::kAtypIPv4);
    auto b = m.DstIP.Bytes();
    a.insert(a.end(), b.begin(), b.end());
  } else if (m.DstIP.Is6()) {
    a.push_back(socks5::kAtypIPv6);
    auto b = m.DstIP.As16();
    a.insert(a.end(), b.begin(), b.end());
  } else {
    // With neither host nor IP, an empty domain name keeps the layout complete.
    a.push_back(socks5::kAtypDomainName);
    a.push_back(0);
  }
  // Network byte order, high byte first.
  a.push_back(static_cast<std::uint8_t>(m.DstPort >> 8));
  a.push_back(static_cast<std::uint8_t>(m.DstPort & 0xff));
  return a;
}

awaitable<Result<socks5::Addr>> clientHandshakeContext(ContextPtr ctx, net::ConnPtr c, socks5::AddrView addr,
                                                       std::uint8_t command, const socks5::ClientCredentials* creds) {
  // Ties the handshake to ctx; Finish has to be called on both outcomes.
  HandshakeGuard guard(ctx, c);
  auto r = co_await socks5::ClientHandshake(*c, addr, command, creds);
  if (!r) {
    Error e = r.error();
    // Finish gets the error by pointer and e is returned afterwards, so a change the guard makes
    // to it reaches the caller.
    guard.Finish(&e);
    co_return Fail(e);
  }
  guard.Finish(nullptr);
  co_return r;
}

// The unnamed parameter is the network, which plays no part in the lookup.
awaitable<Result<net::AddrPort>> resolveUDPAddr(ContextPtr ctx, std::string, std::string address,
                                                constant::DNSPrefer prefer) {
  BK_CO_TRY(auto hp, net::SplitHostPort(address));
  // The proxy server's own name is looked up with the resolver meant for such hosts.
  auto ip = co_await resolveIPWithResolver(ctx, hp.first, prefer, dialer::ProxyServerHostResolver());
  if (!ip) co_return Fail(ip.error());
  auto port = net::ParsePort(hp.second);
  if (!port) co_return Failf("strconv.ParseUint: parsing {:?}: invalid syntax", hp.second);
  co_return net::AddrPort(*ip, *port);
}

// user_ and pass_ read option_, not the moved-from opt, so option_ must be declared ahead of them
// in the class.
Socks5::Socks5(const BaseOption& b, Socks5Option opt, TLSClientFunc tls)
    : Base(b), option_(std::move(opt)), user_(option_.UserName), pass_(option_.Password), tls_(std::move(tls)) {
  creds_.user = user_;
  creds_.pass = pass_;
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// TLS comes first so that the request and credentials travel inside it. On failure c is left open,
// and closing it is the caller's job.
awaitable<Result<net::ConnPtr>> Socks5::StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& m) {
  if (tls_) {
    auto t = co_await tls_(ctx, c);
    if (!t) co_return Fail(Error::Wrapf(t.error(), "{} connect error", Addr()));
    c = *t;
  }
  BK_CO_TRY(auto target, serializesSocksAddr(m));
  auto r = co_await clientHandshakeContext(ctx, c, target, socks5::kCmdConnect, creds());
  if (!r) co_return Fail(r.error());
  co_return c;
}

awaitable<Result<constant::ConnPtr>> Socks5::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Error::Wrapf(c.error(), "{} connect error", Addr()));
  auto t = co_await StreamConnContext(ctx, *c, *metadata);
  // On failure t holds only an error, so the connection dialled above is the one to close.
  if (!t) {
    (void)(*c)->Close();
    co_return Fail(t.error());
  }
  co_return NewConn(*t, *this);
}

// The association is requested over a TCP connection set up as for a stream, and the packet socket
// is opened only once the server has named its relay.
awaitable<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  BK_CO_CHECK(co_await ResolveUDP(ctx, metadata));
  auto dialed = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
  if (!dialed) co_return Fail(Error::Wrapf(dialed.error(), "{} connect error", Addr()));
  net::ConnPtr c = *dialed;
  // Captures c by reference, so after the TLS step it closes the TLS layer and not the bare
  // connection.
  auto fail = [&](Error e) {
    (void)c->Close();
    return Fail(std::move(e));
  };
  if (tls_) {
    auto t = co_await tls_(ctx, c);
    if (!t) co_return fail(Error::Wrapf(t.error(), "{} connect error", Addr()));
    c = *t;
  }
  socks5::Addr any = {socks5::kAtypIPv4, 0, 0, 0, 0, 0, 0};
  auto bound = co_await clientHandshakeContext(ctx, c, any, socks5::kCmdUDPAssociate, creds());
  if (!bound) co_return fail(Error::Wrap("client hanshake error", bound.error()));
  // The relay must be an IP to send to, so a domain name is refused; the empty check keeps the
  // index valid.
  if (bound->empty() || ((*bound)[0] != socks5::kAtypIPv4 && (*bound)[0] != socks5::kAtypIPv6))
    co_return fail(Error("invalid UDP bind address"));
  auto relay = socks5::ToSocketAddr(*bound).AddrPort();
  if (relay.Addr().IsUnspecified()) {
    auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::IPv4Prefer);
    if (!server) co_return fail(server.error());
    relay = net::AddrPort(server->Addr(), relay.Port());
  }
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", relay);
  if (!pc) co_return fail(pc.error());
  auto ex = co_await boost::asio::this_coro::executor;
  // Started last, once both connections exist. The coroutine holds its own references to them, so
  // it can outlast this call.
  async::Spawn(ex, drainControl(c, *pc));
  co_return NewPacketConn(std::make_shared<socksPacketConn>(*pc, relay, c), Self());
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& o) {
  // Stays empty without TLS, and the connect paths test for that to skip the TLS step.
  TLSClientFunc tls;
  if (o.TLS) {
    TLSClientOption t;
    t.ServerName = o.Server;
    t.SkipCertVerify = o.SkipCertVerify;
    t.NameCertVerify = o.NameCertVerify;
    t.Fingerprint = o.Fingerprint;
    t.Certificate = o.Certificate;
    t.PrivateKey = o.PrivateKey;
    BK_TRY(tls, NewTLSClient(t));
  }
  BaseOption b = NewBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Socks5, o.UDP);
  auto s = std::make_shared<Socks5>(b, o, std::move(tls));
  // Set after construction because the dial options come from the finished object; it has to
  // happen before the first dial.
  s->SetDialer(o.Basic.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace bk::outbound
