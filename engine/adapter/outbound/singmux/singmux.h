// The multiplex wrapper: any outbound can carry its connections as streams
// of a few long-lived multiplexed connections that the outbound itself
// opens. The wrapper keeps the wrapped outbound's name, kind, address and
// JSON form.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/common/structure/structure.h"
#include "engine/transport/mux/client.h"

namespace bk::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};

// The value under "smux" of a proxy entry.
struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
};

// The address the underlying connections are opened to; the server side
// recognises multiplexed connections by it.
inline constexpr std::string_view kMuxDestination = "sp.mux.arpa:444";

class SingMux final : public ProxyAdapter, public std::enable_shared_from_this<SingMux> {
 public:
  SingMux(ProxyAdapterPtr wrapped, std::shared_ptr<transport::mux::Client> client, bool only_tcp);

  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool SupportUOT() const override;
  constant::ProxyInfo ProxyInfo() const override;
  // Ends every multiplexed connection, then closes the wrapped outbound.
  Status Close() override;

  std::string Addr() const override { return proxy_->Addr(); }
  std::string Name() const override { return proxy_->Name(); }
  constant::AdapterType Type() const override { return proxy_->Type(); }
  Result<std::string> MarshalJSON() const override { return proxy_->MarshalJSON(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return proxy_->IsL3Protocol(m); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return proxy_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return proxy_->DialOptions(); }
  awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override {
    return proxy_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  const ProxyAdapterPtr& Wrapped() const { return proxy_; }
  const std::shared_ptr<transport::mux::Client>& MuxClient() const { return client_; }

 private:
  ProxyAdapterPtr proxy_;
  std::shared_ptr<transport::mux::Client> client_;
  bool only_tcp_;
};

// Wraps adapter when opt.Enabled, else returns it as it is. Fails with the
// multiplex client's construction error ("unknown protocol: quic", say).
Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& opt, ProxyAdapterPtr adapter);
inline Result<ProxyAdapterPtr> WrapMultiplex(ProxyAdapterPtr adapter, const SingMuxOption& opt) {
  return NewSingMux(opt, std::move(adapter));
}
// Decodes the "smux" value with d (a value that is not a mapping leaves the
// adapter unwrapped) and wraps; the form the kind table's hook takes.
Result<ProxyAdapterPtr> WrapMultiplexValue(const structure::Decoder& d, const structure::Value& smux,
                                           ProxyAdapterPtr adapter);

}  // namespace bk::outbound
