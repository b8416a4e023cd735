/*
 * Supplies the defaults that outbound adapters inherit and the two wrappers in which their
 * connections are returned. Settings flow from BasicOption through BaseOption into Base, and
 * DialOptions turns them into dialer options at dial time. NewConn and NewPacketConn take a raw
 * connection, add deadline emulation if no socket backs it, wrap it and record the adapter as the
 * first chain entry. Whoever passes the connection on can append further entries.
 */
#include "engine/adapter/outbound/base.h"

#include "engine/adapter/outbound/proxy_dialer.h"
#include "engine/common/net/custom_addr.h"
#include "engine/common/net/deadline/conn.h"
#include "engine/common/net/early_conn.h"
#include "engine/common/net/packet/enhance.h"
#include "engine/common/net/packet/udp_conn.h"

#include <nlohmann/json.hpp>

namespace bk::outbound {

const Error& ErrNotSupport() {
  static const Error e("no support");
  return e;
}

BaseOption NewBaseOption(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType type,
                         bool udp) {
  // XUDP is not among the basic settings and stays false; a caller that wants it sets it on the
  // result.
  BaseOption b;
  b.Name = std::move(name);
  b.Addr = std::move(addr);
  b.Type = type;
  b.ProviderName = basic.ProviderName;
  b.UDP = udp;
  b.TFO = basic.TFO;
  b.MPTCP = basic.MPTCP;
  b.Interface = basic.Interface;
  b.RoutingMark = basic.RoutingMark;
  b.Prefer = constant::ParseDNSPrefer(basic.IPVersion);
  return b;
}

// Each object starts with a fresh id, which SetId can replace. dialer_ stays null until SetDialer
// is called.
Base::Base(const BaseOption& o)
    : name_(o.Name),
      addr_(o.Addr),
      tp_(o.Type),
      pdName_(o.ProviderName),
      udp_(o.UDP),
      xudp_(o.XUDP),
      tfo_(o.TFO),
      mpTcp_(o.MPTCP),
      iface_(o.Interface),
      rmark_(o.RoutingMark),
      prefer_(o.Prefer),
      id_(utils::NewUUIDV4()) {}

// An adapter that carries one transport overrides that method and keeps this failure for the
// other.
awaitable<Result<constant::ConnPtr>> Base::DialContext(ContextPtr, MetadataPtr) { co_return Fail(ErrNotSupport()); }

awaitable<Result<constant::PacketConnPtr>> Base::ListenPacketContext(ContextPtr, MetadataPtr) {
  co_return Fail(ErrNotSupport());
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo i;
  i.XUDP = xudp_;
  i.TFO = tfo_;
  i.MPTCP = mpTcp_;
  i.Interface = iface_;
  i.RoutingMark = rmark_;
  i.ProviderName = pdName_;
  return i;
}

Result<std::string> Base::MarshalJSON() const {
  // The ordered type keeps insertion order, so id is written before type.
  nlohmann::ordered_json j;
  j["id"] = id_.String();
  j["type"] = std::string(constant::String(tp_));
  return j.dump();
}

// Settings left at their defaults add nothing, so an untouched adapter returns an empty list. With
// rmark_ 42, IPv6Only and the rest unset the list has two entries: WithRoutingMark(42), then
// WithOnlySingleStack(false).
std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  switch (prefer_) {
    // The flag means IPv4: true restricts the dial to family 4, false to family 6.
    case constant::DNSPrefer::IPv4Only: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: opts.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: opts.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

awaitable<Result<net::IpAddr>> resolveIPWithResolver(ContextPtr ctx, std::string host, constant::DNSPrefer prefer,
                                                     dialer::ResolverPtr r) {
  // Only the two strict modes narrow the query itself; the preferring modes ask with 0 for both
  // families and choose in the loop below.
  dialer::Family fam = prefer == constant::DNSPrefer::IPv4Only ? 4 : prefer == constant::DNSPrefer::IPv6Only ? 6 : 0;
  auto ips = co_await dialer::LookupIPWithResolver(ctx, host, fam, r);
  if (!ips) co_return Fail(ips.error());
  // Dual stack leaves this false, so it picks an IPv4 address first when there is one.
  bool want6 = prefer == constant::DNSPrefer::IPv6Prefer || prefer == constant::DNSPrefer::IPv6Only;
  for (const auto& ip : *ips) {
    if (ip.Unmap().Is6() == want6) co_return ip.Unmap();
  }
  // Nothing matched the wanted family, so the first address is used. front() needs a non-empty
  // list, which a successful lookup has to provide.
  co_return ips->front().Unmap();
}

awaitable<Status> Base::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  // A known address wins even if Host is set too. Direct overrides this method with a different
  // rule.
  if (metadata->DstIP.IsValid()) co_return Ok();
  auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, dialer::DefaultResolver());
  if (!ip) co_return Fail(Error::Wrap("can't resolve ip", ip.error()));
  metadata->DstIP = *ip;
  co_return Ok();
}

// opts reaches only the system dialer; the first two choices return without using it.
constant::DialerPtr BasicOption::NewDialer(const std::vector<dialer::Option>& opts) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return NewByNameProxyDialer(DialerProxy, TunnelForAPI);
  return dialer::NewDialer(opts);
}

namespace {

// Both chains grow together, so the same index in each refers to the same outbound. An outbound
// without a provider adds an empty string to keep them aligned.
void appendChains(constant::Chain& chain, constant::Chain& pdChain, const constant::ProxyAdapter& a) {
  chain.push_back(a.Name());
  pdChain.push_back(a.ProxyInfo().ProviderName);
}

// "proxy.example:8080" gives "proxy.example"; an address that does not split, such as an empty
// one, gives an empty string.
std::string hostOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->first : std::string();
}

// Passes bytes through untouched and adds the chains. Because nothing is transformed, both sides
// are reported as replaceable and Upstream exposes the inner connection.
class conn final : public constant::Conn, public AddRefConn {
 public:
  conn(net::ConnPtr c, std::string adapterAddr) : c_(std::move(c)), adapterAddr_(std::move(adapterAddr)) {}

  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  awaitable<Status> ReadBuffer(buf::Buffer& b) override { return c_->ReadBuffer(b); }
  awaitable<Status> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(net::Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { appendChains(chain_, pdChain_, a); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override {
    // The peer actually reached comes first. Without a usable remote address, as with the reject
    // stream, the host of the adapter's own address is the answer.
    if (auto ra = c_->RemoteAddr()) {
      constant::Metadata m;
      if (m.SetRemoteAddr(ra) && (!m.Host.empty() || m.DstIP.IsValid())) return m.Host.empty() ? m.DstIP.String() : m.Host;
    }
    return hostOf(adapterAddr_);
  }
  // Swaps the inner connection for one that also holds ref; a second call adds another layer. c_
  // is replaced without a lock, so call this before the connection is shared between tasks.
  void AddRef(std::shared_ptr<void> ref) override { c_ = net::NewRefConn(c_, std::move(ref)); }

 private:
  net::ConnPtr c_;
  constant::Chain chain_, pdChain_;
  std::string adapterAddr_;
};

// Holds its adapter for its whole life, because ResolveUDP calls back into it after the dial has
// returned.
class packetConn final : public constant::PacketConn, public AddRefConn {
 public:
  packetConn(net::EnhancePacketConnPtr pc, const std::shared_ptr<ProxyAdapter>& a)
      : pc_(std::move(pc)),
        adapterName_(a->Name()),
        connID_(utils::NewUUIDV4().String()),
        adapterAddr_(a->Addr()),
        adapter_(a) {}

  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  awaitable<Result<net::PacketData>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    return pc_->WriteTo(b, to);
  }
  Status Close() override { return pc_->Close(); }
  net::AddrPtr LocalAddr() const override { return net::NewCustomAddr(adapterName_, connID_, pc_->LocalAddr()); }
  Status SetDeadline(net::Time t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(net::Time t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return pc_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { appendChains(chain_, pdChain_, a); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override { return hostOf(adapterAddr_); }
  awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  void AddRef(std::shared_ptr<void> ref) override { pc_ = net::packet::NewRefPacketConn(pc_, std::move(ref)); }

 private:
  net::EnhancePacketConnPtr pc_;
  constant::Chain chain_, pdChain_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  std::shared_ptr<ProxyAdapter> adapter_;
};

// Wrappers forward their deadlines, so a chain that ends in a socket gets
// the socket's own deadlines.
bool isSocketBacked(const net::Unwrappable* u) {
  for (; u; u = u->Upstream()) {
    // A handle of 0 passes as well, which is how the reject stream avoids deadline emulation.
    if (auto* c = dynamic_cast<const net::Conn*>(u); c && c->NativeHandle() >= 0) return true;
    if (dynamic_cast<const net::packet::UdpConn*>(u)) return true;
  }
  return false;
}

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a) {
  // The IsConn test avoids putting a second emulation layer over an existing one.
  if (!isSocketBacked(c.get()) && !net::deadline::IsConn(c.get())) c = net::deadline::NewConn(std::move(c));
  auto out = std::make_shared<conn>(std::move(c), a.Addr());
  out->AppendToChains(a);
  return out;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const std::shared_ptr<ProxyAdapter>& a) {
  // Must be found out before the next line moves pc away.
  bool socket = isSocketBacked(pc.get());
  auto e = net::packet::NewEnhancePacketConn(std::move(pc));
  if (!socket) e = net::deadline::NewEnhancePacketConn(std::move(e));
  auto out = std::make_shared<packetConn>(std::move(e), a);
  out->AppendToChains(*a);
  return out;
}

}  // namespace bk::outbound
