// The wrapper that the kind table puts around every adapter it builds: the
// adapter is closed exactly once, either by an explicit Close or when the
// last holder (its Proxy record, or a connection it made) lets go.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/idle_closer.h"

#include <mutex>
#include <optional>

namespace bk::outbound {

class autoCloseProxyAdapter final : public ProxyAdapter,
                                    public IdleCloser,
                                    public std::enable_shared_from_this<autoCloseProxyAdapter> {
 public:
  explicit autoCloseProxyAdapter(ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  ~autoCloseProxyAdapter() override;

  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Status Close() override;
  void CloseIdle() override;

  std::string Addr() const override { return inner_->Addr(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  awaitable<Status> ResolveUDP(ContextPtr ctx, MetadataPtr m) override { return inner_->ResolveUDP(ctx, m); }
  const ProxyAdapterPtr& Inner() const { return inner_; }

 private:
  ProxyAdapterPtr inner_;
  std::once_flag once_;
  std::optional<Error> closeErr_;
  bool closed_ = false;
};

std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr inner);

}  // namespace bk::outbound
