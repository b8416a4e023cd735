// A group that spreads connections over its alive members: consistent
// hashing of the destination (the default), round robin, or sticky
// source-and-destination sessions of up to ten minutes.
#pragma once

#include "engine/adapter/outboundgroup/group_base.h"

#include <functional>

namespace bk::outboundgroup {

using StrategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>& members, const constant::Metadata* metadata,
                                          bool touch)>;

// "unsupported hash-key", "unsupported strategy"
const Error& ErrUnsupportedHashKey();
const Error& ErrUnsupportedStrategy();

// The published jump consistent hash; n >= 1.
std::int32_t jumpHash(std::uint64_t key, std::int32_t n);

// Destination key: an IP literal host as written, else its registrable
// domain, else the destination address; empty without metadata.
std::string getKey(const constant::Metadata* metadata);
std::string getKeyWithSrcAndDst(const constant::Metadata* metadata);

class LoadBalance : public GroupBase {
 public:
  LoadBalance(GroupBaseOption base, CompiledFilters filters, KindOption opt, StrategyFn strategy);

  std::string Now() override { return {}; }
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  Result<std::string> MarshalJSON() const override;

 private:
  HealthCheckFn checkFn();

  bool disableUDP_;
  StrategyFn strategyFn_;
  std::string testUrl_;
  std::string expectedStatus_;
};

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const std::string& strategy, const std::string& hashKey,
                                                    GroupBaseOption base, KindOption opt);

}  // namespace bk::outboundgroup
