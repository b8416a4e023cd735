#include "engine/adapter/outbound/direct.h"

#include "engine/common/clock/clock.h"

namespace bk::outbound {
namespace {

// A stream that ends at once; the drop form holds a buffer read for 60 s.
class nopConn final : public net::Conn {
 public:
  explicit nopConn(bool drop) : drop_(drop) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrEOF()); }
  awaitable<Status> ReadBuffer(buf::Buffer&) override {
    if (drop_) co_await DefaultClock().Sleep(std::chrono::seconds(60));
    co_return Fail(ErrEOF());
  }
  awaitable<Status> WriteBuffer(buf::Buffer b) override {
    b.Release();
    co_return Fail(ErrEOF());
  }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
  // Socket-like: it needs no deadline emulation.
  int NativeHandle() const override { return 0; }

 private:
  bool drop_;
};

class nopPacketConn final : public net::EnhancePacketConn {
 public:
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  awaitable<Result<net::PacketData>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr&) override {
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return net::MakeUdpAddr(net::AddrPort(net::IpAddr::V4(0, 0, 0, 0), 0)); }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
};

BaseOption fixed(std::string name, constant::AdapterType t) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = t;
  o.UDP = true;
  return o;
}

BaseOption fromBasic(const std::string& name, constant::AdapterType t, const BasicOption& b) {
  BaseOption o = fixed(name, t);
  o.ProviderName = b.ProviderName;
  o.TFO = b.TFO;
  o.MPTCP = b.MPTCP;
  o.Interface = b.Interface;
  o.RoutingMark = b.RoutingMark;
  o.Prefer = constant::ParseDNSPrefer(b.IPVersion);
  return o;
}

dialer::ResolverPtr directResolver() {
  auto r = dialer::DirectHostResolver();
  return r ? r : dialer::SystemResolver();
}

}  // namespace

Direct::Direct(const BaseOption& opt) : Base(opt), loopBack_(loopback::Detector::New()) {}

awaitable<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (loopBack_) BK_CO_CHECK(loopBack_->CheckConn(*metadata));
  auto opts = DialOptions();
  opts.push_back(dialer::WithResolver(directResolver()));
  auto c = co_await dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), opts);
  if (!c) co_return Fail(c.error());
  net::ConnPtr raw = *c;
  if (loopBack_) raw = loopBack_->NewConn(std::move(raw));
  co_return NewConn(std::move(raw), *this);
}

awaitable<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (loopBack_) BK_CO_CHECK(loopBack_->CheckPacketConn(*metadata));
  BK_CO_CHECK(co_await ResolveUDP(ctx, metadata));
  auto pc = co_await dialer::ListenPacket(ctx, "udp", "", metadata->AddrPort(), DialOptions());
  if (!pc) co_return Fail(pc.error());
  net::PacketConnPtr raw = *pc;
  if (loopBack_) raw = loopBack_->NewPacketConn(std::move(raw));
  co_return NewPacketConn(std::move(raw), Self());
}

awaitable<Status> Direct::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  auto direct = dialer::DirectHostResolver();
  if (!metadata->Host.empty() && (!metadata->DstIP.IsValid() || direct != dialer::DefaultResolver())) {
    auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, Prefer(), direct);
    if (!ip) co_return Fail(Error::Wrap("can't resolve ip", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Ok();
}

awaitable<Result<constant::ConnPtr>> Reject::DialContext(ContextPtr, MetadataPtr) {
  co_return NewConn(std::make_shared<nopConn>(drop_), *this);
}

awaitable<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = net::IpAddr::V4(0, 0, 0, 0);
  co_return NewPacketConn(std::make_shared<nopPacketConn>(), Self());
}

awaitable<Status> Reject::ResolveUDP(ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = net::IpAddr::V4(0, 0, 0, 0);
  co_return Ok();
}

void Rematch::mark(constant::Metadata& m) const {
  if (targetRematchName_) m.RematchName = *targetRematchName_;
  if (targetSubRule_) m.SpecialRules = *targetSubRule_;
}

awaitable<Result<constant::ConnPtr>> Rematch::DialContext(ContextPtr, MetadataPtr metadata) {
  mark(*metadata);
  co_return NewConn(std::make_shared<nopConn>(false), *this);
}

awaitable<Result<constant::PacketConnPtr>> Rematch::ListenPacketContext(ContextPtr, MetadataPtr metadata) {
  mark(*metadata);
  co_return NewPacketConn(std::make_shared<nopPacketConn>(), Self());
}

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(fixed("DIRECT", constant::AdapterType::Direct)); }
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(fixed("COMPATIBLE", constant::AdapterType::Compatible));
}
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  return std::make_shared<Direct>(fromBasic(o.Name, constant::AdapterType::Direct, o.Basic));
}
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o) {
  return std::make_shared<Reject>(fixed(o.Name, constant::AdapterType::Reject), false);
}
std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(fixed("REJECT", constant::AdapterType::Reject), false); }
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(fixed("REJECT-DROP", constant::AdapterType::RejectDrop), true);
}
std::shared_ptr<Reject> NewPass() {
  auto r = std::make_shared<Reject>(fixed("PASS", constant::AdapterType::Pass), false);
  r->SetId(utils::kNilUUID);
  return r;
}
std::shared_ptr<Reject> NewPassRule() {
  auto r = std::make_shared<Reject>(fixed("PASS-RULE", constant::AdapterType::PassRule), false);
  r->SetId(utils::kNilUUID);
  return r;
}

Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& o) {
  if (!o.TargetRematchName && !o.TargetSubRule)
    return Failf("rematch {} requires at least one of target-rematch-name or target-sub-rule", o.Name);
  BaseOption b = fixed(o.Name, constant::AdapterType::Rematch);
  b.ProviderName = o.Basic.ProviderName;
  return std::make_shared<Rematch>(b, o.TargetRematchName, o.TargetSubRule);
}

}  // namespace bk::outbound
