#include "engine/adapter/outbound/proxy_dialer.h"

namespace bk::outbound {
namespace {

class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, ProxyLookup lookup) : name_(std::move(name)), lookup_(std::move(lookup)) {}

  awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    BK_CO_TRY(auto proxy, find());
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    BK_CO_CHECK(m->SetRemoteAddress(address));
    (void)network;
    auto c = co_await proxy->DialContext(ctx, m);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }

  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string, std::string,
                                                     net::AddrPort rAddrPort) override {
    BK_CO_TRY(auto proxy, find());
    if (!proxy->SupportUDP()) co_return Failf("proxy [{}] UDP is not supported", name_);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = rAddrPort.Addr();
    m->DstPort = rAddrPort.Port();
    auto pc = co_await proxy->ListenPacketContext(ctx, m);
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }

 private:
  Result<constant::ProxyAdapterPtr> find() const {
    constant::ProxyAdapterPtr p = lookup_ ? lookup_(name_) : nullptr;
    if (!p) return Failf("proxyName[{}] not found", name_);
    return p;
  }
  std::string name_;
  ProxyLookup lookup_;
};

}  // namespace

constant::DialerPtr NewByNameProxyDialer(std::string name, ProxyLookup lookup) {
  return std::make_shared<byNameProxyDialer>(std::move(name), std::move(lookup));
}

}  // namespace bk::outbound
