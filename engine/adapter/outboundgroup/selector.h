// A group that carries every connection through the member the user chose
// (the first member while the chosen name names none).
#pragma once

#include "engine/adapter/outboundgroup/group_base.h"

namespace bk::outboundgroup {

class Selector : public GroupBase, public SelectAble {
 public:
  Selector(GroupBaseOption base, CompiledFilters filters, KindOption opt, std::string defaultSelected);

  ProxyPtr selectedProxy(bool touch);

  std::string Now() override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  awaitable<Status> Set(std::string name) override;
  void ForceSet(const std::string& name) override;
  Result<std::string> MarshalJSON() const override;

 private:
  std::string selected() const;

  bool disableUDP_;
  mutable std::mutex mu_;
  std::string selected_;
  std::string testUrl_;
};

// Never fails but for a filter that does not compile.
Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, GroupBaseOption base, KindOption opt);

}  // namespace bk::outboundgroup
