/*
 * Sends traffic through the first member that is alive for the test URL, unless a member was
 * picked by name. Dialing, status queries and the JSON form all choose through findAliveProxy, so
 * they follow the same rule. The pick is kept in selected_ under mu_ and is dropped when the
 * picked member is found dead.
 */
#include "engine/adapter/outboundgroup/fallback.h"

#include "engine/common/text/json_writer.h"
#include "engine/common/utils/ranges.h"

#include <nlohmann/json.hpp>

namespace bk::outboundgroup {

Fallback::Fallback(GroupBaseOption base, CompiledFilters filters, KindOption opt)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(opt.DisableUDP),
      testUrl_(std::move(opt.TestUrl)),
      expectedStatus_(std::move(opt.ExpectedStatus)) {}

Result<std::shared_ptr<Fallback>> NewFallback(GroupBaseOption base, KindOption opt) {
  base.Type = constant::AdapterType::Fallback;
  BK_TRY(auto filters, CompileGroupFilters(base));
  return std::make_shared<Fallback>(std::move(base), std::move(filters), std::move(opt));
}

ProxyPtr Fallback::findAliveProxy(bool touch) {
  ProxyList members = GetProxies(touch);
  std::lock_guard lock(mu_);
  // With members A, B, C and no pick, the first live one wins. With B picked, A is skipped; if B
  // is dead the pick is cleared and the search goes on at C.
  for (const auto& p : *members) {
    if (selected_.empty()) {
      if (p->AliveForTestUrl(testUrl_)) return p;
      continue;
    }
    if (p->Name() != selected_) continue;
    if (p->AliveForTestUrl(testUrl_)) return p;
    selected_.clear();
  }
  // Reached when no candidate was alive; the first member is returned regardless, so callers get a
  // proxy to try.
  return members->front();
}

std::string Fallback::Now() { return findAliveProxy(false)->Name(); }

ProxyPtr Fallback::Unwrap(const constant::Metadata&, bool touch) { return findAliveProxy(touch); }

GroupBase::HealthCheckFn Fallback::checkFn() {
  // The callback holds the group weakly, so a pending check does not prolong its life; once the
  // group is gone the check does nothing.
  std::weak_ptr<GroupBase> weak = SelfBase();
  return [weak]() -> awaitable<void> {
    auto self = std::static_pointer_cast<Fallback>(weak.lock());
    if (self) co_await self->healthCheck();
  };
}

awaitable<Result<constant::ConnPtr>> Fallback::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  co_return co_await countedDial(ctx, metadata, findAliveProxy(true), checkFn());
}

awaitable<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  ProxyPtr p = findAliveProxy(true);
  auto r = co_await p->ListenPacketContext(ctx, metadata);
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

bool Fallback::SupportUDP() const {
  if (disableUDP_) return false;
  // The cast is needed because even a query may clear a dead pick.
  return const_cast<Fallback*>(this)->findAliveProxy(false)->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::Metadata& metadata) const {
  return const_cast<Fallback*>(this)->findAliveProxy(false)->IsL3Protocol(metadata);
}

awaitable<Status> Fallback::Set(std::string name) {
  ProxyPtr member;
  for (const auto& p : *GetProxies(false)) {
    if (p->Name() == name) {
      member = p;
      break;
    }
  }
  if (!member) co_return Fail(ErrProxyNotExist());
  {
    std::lock_guard lock(mu_);
    // Stored before the test below, so the pick applies at once to new connections.
    selected_ = name;
  }
  if (!member->AliveForTestUrl(testUrl_)) {
    auto self = SelfBase();
    auto ranges = utils::NewUnsignedRanges<std::uint16_t>(expectedStatus_);
    // A member not known to be alive gets one test of at most five seconds. Its result is not
    // returned; if the member stays dead, the next findAliveProxy drops the pick.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)co_await member->URLTest(ctx, testUrl_, ranges ? *ranges : StatusRanges{});
    cancel();
  }
  co_return Ok();
}

void Fallback::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
}

Result<std::string> Fallback::MarshalJSON() const {
  auto* self = const_cast<Fallback*>(this);
  nlohmann::json j;
  self->baseJSON(j);
  j["expectedStatus"] = expectedStatus_;
  // Now() locks mu_ itself and may clear the pick, so it runs before the lock below and "fixed"
  // shows the state after it.
  j["now"] = self->Now();
  {
    std::lock_guard lock(mu_);
    j["fixed"] = selected_;
  }
  j["testUrl"] = testUrl_;
  return text::DumpJSON(j);
}

}  // namespace bk::outboundgroup
