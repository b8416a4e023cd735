// A group that carries connections through the first member alive for its
// test URL; a chosen member is preferred while alive and loses the choice
// the moment it is found dead.
#pragma once

#include "engine/adapter/outboundgroup/group_base.h"

namespace bk::outboundgroup {

class Fallback : public GroupBase, public SelectAble {
 public:
  Fallback(GroupBaseOption base, CompiledFilters filters, KindOption opt);

  ProxyPtr findAliveProxy(bool touch);

  std::string Now() override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  // A dead member is tested once (up to 5 s) before this returns.
  awaitable<Status> Set(std::string name) override;
  void ForceSet(const std::string& name) override;
  Result<std::string> MarshalJSON() const override;

 private:
  HealthCheckFn checkFn();

  bool disableUDP_;
  std::string testUrl_;
  std::string expectedStatus_;
  mutable std::mutex mu_;
  std::string selected_;
};

Result<std::shared_ptr<Fallback>> NewFallback(GroupBaseOption base, KindOption opt);

}  // namespace bk::outboundgroup
