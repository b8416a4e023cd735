/*
 * Implements the engine's dialer interface on top of an outbound, so that one proxy's connections
 * can be carried by another. A dial turns the textual address into metadata of type INNER and lets
 * the outbound open the stream or packet connection, wrapped in a tracker when statistic is set.
 * The by-name dialer holds a name and a lookup and builds a proxyDialer for each call. SingDialer
 * converts socket addresses into the arguments of an engine dialer.
 */
#include "engine/adapter/outbound/proxy_dialer.h"

#include "engine/common/net/bind_packet_conn.h"
#include "engine/tunnel/statistic/tracker.h"

namespace bk::outbound {
namespace {

class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(constant::ProxyAdapterPtr p, bool statistic) : proxy_(std::move(p)), statistic_(statistic) {}

  awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    // An address that cannot be parsed ends the dial here, before the outbound is asked for
    // anything.
    BK_CO_CHECK(m->SetRemoteAddress(address));
    // Any network name containing "udp", such as "udp4", takes the packet path below; all others
    // are dialed as streams.
    if (network.find("udp") == std::string::npos) {
      auto c = co_await proxy_->DialContext(ctx, m);
      if (!c) co_return Fail(c.error());
      if (statistic_) co_return net::ConnPtr(statistic::NewTCPTracker(*c, &statistic::DefaultManager(), m, nullptr, 0, 0, false));
      co_return net::ConnPtr(*c);
    }
    m->NetWork = constant::NetWork::UDP;
    // The outbound receives this same metadata object and may resolve it while listening, so
    // whether the destination came as a bare name is noted beforehand.
    bool byName = !m->Host.empty() && !m->DstIP.IsValid();
    auto pc = co_await proxy_->ListenPacketContext(ctx, m);
    if (!pc) co_return Fail(pc.error());
    // Tracking starts before the name is resolved, so the Close after a failed resolve goes
    // through the tracker too.
    if (statistic_) *pc = track(*pc, m);
    if (byName) {
      auto st = co_await (*pc)->ResolveUDP(ctx, m);
      if (!st) {
        (void)(*pc)->Close();
        co_return Fail(st.error());
      }
    }
    // The caller expects a connection with one peer, so the packet connection is bound to the
    // destination. UDPAddr is read only now, after a name has been resolved.
    co_return net::NewBindPacketConn(*pc, m->UDPAddr());
  }

  // The textual address is ignored; the destination is taken from rAddrPort alone.
  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string,
                                                     net::AddrPort rAddrPort) override {
    // This asks for a "udp" prefix, while DialContext looks for the letters anywhere in the name.
    if (!network.starts_with("udp")) co_return Failf("proxyDialer only support udp network, but got: {}", network);
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = rAddrPort.Addr();
    m->DstPort = rAddrPort.Port();
    auto pc = co_await proxy_->ListenPacketContext(ctx, m);
    if (!pc) co_return Fail(pc.error());
    if (statistic_) co_return net::PacketConnPtr(track(*pc, m));
    co_return net::PacketConnPtr(*pc);
  }

 private:
  static constant::PacketConnPtr track(constant::PacketConnPtr pc, const constant::MetadataPtr& m) {
    return statistic::NewUDPTracker(std::move(pc), &statistic::DefaultManager(), m, nullptr, 0, 0, false);
  }
  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, ProxyLookup lookup) : name_(std::move(name)), lookup_(std::move(lookup)) {}

  awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    BK_CO_TRY(auto d, find());
    co_return co_await d->DialContext(ctx, network, address);
  }
  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                     net::AddrPort rAddrPort) override {
    BK_CO_TRY(auto d, find());
    co_return co_await d->ListenPacket(ctx, network, address, rAddrPort);
  }

 private:
  // Runs on every call and keeps no result, so an outbound replaced or removed under this name
  // affects the next dial. A missing lookup and an unknown name give different errors.
  Result<constant::DialerPtr> find() const {
    if (!lookup_) return Fail("tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
    constant::ProxyAdapterPtr p = lookup_(name_);
    if (!p) return Failf("proxyName[{}] not found", name_);
    // Statistic is fixed to true here, so connections chained by name are listed in the tracker.
    return NewProxyDialer(std::move(p), true);
  }
  std::string name_;
  ProxyLookup lookup_;
};

}  // namespace

constant::DialerPtr NewProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

awaitable<Result<net::ConnPtr>> SingDialer::DialContext(ContextPtr ctx, std::string network,
                                                        net::SocketAddr destination) {
  // The text form puts an IPv6 address in brackets, as in [2001:db8::1]:443, so the port can be
  // split off again.
  co_return co_await cDialer_->DialContext(std::move(ctx), std::move(network), destination.String());
}

awaitable<Result<net::PacketConnPtr>> SingDialer::ListenPacket(ContextPtr ctx, net::SocketAddr destination) {
  // For a domain the address part is invalid, but the port is still passed.
  co_return co_await cDialer_->ListenPacket(std::move(ctx), "udp", "", net::AddrPort(destination.Addr(), destination.Port()));
}

std::shared_ptr<SingDialer> NewSingDialer(constant::DialerPtr d) { return std::make_shared<SingDialer>(std::move(d)); }

constant::DialerPtr NewByNameProxyDialer(std::string name, ProxyLookup lookup) {
  return std::make_shared<byNameProxyDialer>(std::move(name), std::move(lookup));
}

}  // namespace bk::outbound
