/*
 * Turns an outbound into one whose TCP and UDP run as streams of a multiplex client. The decoded
 * options become client settings plus a dial callback, and that callback goes back to the wrapped
 * outbound whenever the client wants another underlying connection. A user's dial therefore passes
 * through the wrapper to the client, and reaches the wrapped outbound only by way of the callback.
 * With only-tcp set, UDP skips the client and goes straight to the wrapped outbound.
 */
#include "engine/adapter/outbound/singmux/singmux.h"

#include "engine/common/net/packet/enhance.h"
#include "engine/common/utils/strings.h"
#include "engine/tunnel/statistic/tracker.h"

namespace bk::outbound {

BK_STRUCTURE(BrutalOption,
             BK_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
             BK_FIELD(Up, R"(proxy:"up,omitempty")"),
             BK_FIELD(Down, R"(proxy:"down,omitempty")"));

// Keys are spelled with dashes; an underscore form such as max_streams matches only when the
// decoder has a key normalizer that allows it.
BK_STRUCTURE(SingMuxOption,
             BK_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
             BK_FIELD(Protocol, R"(proxy:"protocol,omitempty")"),
             BK_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
             BK_FIELD(MinStreams, R"(proxy:"min-streams,omitempty")"),
             BK_FIELD(MaxStreams, R"(proxy:"max-streams,omitempty")"),
             BK_FIELD(Padding, R"(proxy:"padding,omitempty")"),
             BK_FIELD(Statistic, R"(proxy:"statistic,omitempty")"),
             BK_FIELD(OnlyTcp, R"(proxy:"only-tcp,omitempty")"),
             BK_FIELD(BrutalOpts, R"(proxy:"brutal-opts,omitempty")"));

namespace {

// Opens one underlying connection through the wrapped outbound, counted in
// the traffic statistics when asked.
transport::mux::DialFunc MakeDial(ProxyAdapterPtr proxy, bool statistic) {
  // The client stores this callback, so a weak pointer keeps it from prolonging the outbound's
  // life. A dial after the outbound is gone fails with ErrClosedPipe; during a dial, p holds it
  // across the awaits.
  std::weak_ptr<ProxyAdapter> weak = proxy;
  return [weak, statistic](ContextPtr ctx) -> awaitable<Result<net::ConnPtr>> {
    auto p = weak.lock();
    if (!p) co_return Fail(ErrClosedPipe());
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    BK_CO_CHECK(m->SetRemoteAddress(kMuxDestination));
    auto c = co_await p->DialContext(ctx, m);
    if (!c) co_return Fail(c.error());
    if (statistic) {
      // Listed as a connection; its bytes are the carried streams', already counted.
      co_return net::ConnPtr(statistic::NewTCPTracker(*c, &statistic::DefaultManager(), m, nullptr, 0, 0, false));
    }
    co_return net::ConnPtr(*c);
  };
}

}  // namespace

SingMux::SingMux(ProxyAdapterPtr wrapped, std::shared_ptr<transport::mux::Client> client, bool only_tcp)
    : proxy_(std::move(wrapped)), client_(std::move(client)), only_tcp_(only_tcp) {}

awaitable<Result<constant::ConnPtr>> SingMux::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // Host wins when both are set; otherwise the IP is passed on as text.
  std::string host = !metadata->Host.empty() ? metadata->Host : metadata->DstIP.String();
  auto dest = net::SocketAddr::FromHost(host, metadata->DstPort);
  auto c = co_await client_->DialTcp(ctx, std::move(dest));
  if (!c) co_return Fail(c.error());
  co_return NewConn(*c, *this);
}

awaitable<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (only_tcp_) co_return co_await proxy_->ListenPacketContext(ctx, metadata);
  // The stream's destination is built from an IP and port, so resolving has to come before
  // AddrPort.
  BK_CO_CHECK(co_await proxy_->ResolveUDP(ctx, metadata));
  auto dest = net::SocketAddr(metadata->AddrPort());
  auto pc = co_await client_->ListenPacket(ctx, std::move(dest));
  if (!pc) co_return Fail(pc.error());
  // Success can still carry a null pointer, which must not reach the wrapper below.
  if (!*pc) co_return Fail("packetConn is nil");
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(*pc), shared_from_this());
}

// Datagrams travel inside streams, so UDP works even over an outbound that has none of its own.
bool SingMux::SupportUDP() const { return only_tcp_ ? proxy_->SupportUDP() : true; }
bool SingMux::SupportUOT() const { return only_tcp_ ? proxy_->SupportUOT() : true; }

constant::ProxyInfo SingMux::ProxyInfo() const {
  auto info = proxy_->ProxyInfo();
  info.SMUX = true;
  return info;
}

// The pool is reset first, and its result dropped, so the outbound is closed even if the reset
// fails.
Status SingMux::Close() {
  (void)client_->Reset();
  return proxy_->Close();
}

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& opt, ProxyAdapterPtr adapter) {
  if (!opt.Enabled) return adapter;
  transport::mux::ClientOptions o;
  // Parsed only once enabled, so a disabled entry with an unknown protocol is no error.
  BK_TRY(o.protocol, transport::mux::ParseProtocol(opt.Protocol));
  // Takes a copy of adapter, which is moved away only in the last line.
  o.dial = MakeDial(adapter, opt.Statistic);
  o.max_connections = opt.MaxConnections;
  o.min_streams = opt.MinStreams;
  o.max_streams = opt.MaxStreams;
  o.padding = opt.Padding;
  o.brutal.enabled = opt.BrutalOpts.Enabled;
  // Text becomes bytes per second: "100 Mbps" gives 12500000, and unreadable text gives 0.
  o.brutal.send_bps = utils::StringToBps(opt.BrutalOpts.Up);
  o.brutal.receive_bps = utils::StringToBps(opt.BrutalOpts.Down);
  o.tcp_timeout = std::chrono::seconds(5);
  BK_TRY(auto client, transport::mux::Client::New(std::move(o)));
  return std::make_shared<SingMux>(std::move(adapter), std::move(client), opt.OnlyTcp);
}

Result<ProxyAdapterPtr> WrapMultiplexValue(const structure::Decoder& d, const structure::Value& smux,
                                           ProxyAdapterPtr adapter) {
  if (!smux.IsMap()) return adapter;
  SingMuxOption opt;
  BK_CHECK(d.Decode(smux, &opt));
  return NewSingMux(opt, std::move(adapter));
}

}  // namespace bk::outbound
