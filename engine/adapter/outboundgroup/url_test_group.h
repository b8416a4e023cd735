// The url-test group: carries connections through the member with the lowest last
// delay for its test URL, keeping its pick until another member is faster
// by more than the tolerance, and reusing a pick for 10 seconds.
#pragma once

#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/common/singledo/singledo.h"

namespace bk::outboundgroup {

class URLTestGroup : public GroupBase, public SelectAble {
 public:
  URLTestGroup(GroupBaseOption base, CompiledFilters filters, KindOption opt, std::uint16_t tolerance);

  ProxyPtr fast(bool touch);

  std::string Now() override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  awaitable<Status> Set(std::string name) override;
  void ForceSet(const std::string& name) override;
  // Always against the group's own URL.
  awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, StatusRanges expected) override;
  Result<std::string> MarshalJSON() const override;

  // Drops the stored pick before and after the providers' check.
  awaitable<void> healthCheck();

 private:
  Result<ProxyPtr> compute(bool touch);
  std::string selected() const;
  HealthCheckFn checkFn();

  std::string testUrl_;
  std::string expectedStatus_;
  std::uint16_t tolerance_;
  bool disableUDP_;
  mutable std::mutex mu_;
  std::string selected_;
  ProxyPtr fastNode_;
  singledo::Single<ProxyPtr> fastSingle_;
};

// Fails with "empty fallback proxy not exist" without an empty-fallback proxy.
Result<std::shared_ptr<URLTestGroup>> NewURLTest(std::uint16_t tolerance, GroupBaseOption base, KindOption opt);

}  // namespace bk::outboundgroup
