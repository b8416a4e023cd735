/*
 * Picks a member by measured delay and hands dials, packet listens and capability questions to it.
 * Callers go through fast, which lets fastSingle_ reuse a recent result of compute; compute
 * prefers a live pinned member and otherwise weighs its last pick against the quickest candidate.
 * mu_ guards the pin and the last pick. A new pin or a health check must reset fastSingle_, or the
 * old pick would be returned until it expires.
 */
#include "engine/adapter/outboundgroup/url_test_group.h"

#include "engine/common/text/json_writer.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

namespace bk::outboundgroup {

URLTestGroup::URLTestGroup(GroupBaseOption base, CompiledFilters filters, KindOption opt, std::uint16_t tolerance)
    : GroupBase(std::move(base), std::move(filters)),
      testUrl_(std::move(opt.TestUrl)),
      expectedStatus_(std::move(opt.ExpectedStatus)),
      tolerance_(tolerance),
      disableUDP_(opt.DisableUDP),
      fastSingle_(std::chrono::seconds(10)) {}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(std::uint16_t tolerance, GroupBaseOption base, KindOption opt) {
  if (!base.EmptyFallback) return Fail("empty fallback proxy not exist");
  base.Type = constant::AdapterType::URLTest;
  // Reads base, so it must come before base is moved into the group.
  BK_TRY(auto filters, CompileGroupFilters(base));
  return std::make_shared<URLTestGroup>(std::move(base), std::move(filters), std::move(opt), tolerance);
}

std::string URLTestGroup::selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

Result<ProxyPtr> URLTestGroup::compute(bool touch) {
  ProxyList members = GetProxies(touch);
  // selected() locks mu_ itself and std::mutex is not recursive, so the pin is copied before the
  // lock below is taken.
  std::string pinned = selected();
  std::lock_guard lock(mu_);
  if (!pinned.empty()) {
    for (const auto& p : *members) {
      // A pin on a dead member is passed over, not erased: the automatic choice applies until that
      // member is alive again.
      if (p->AliveForTestUrl(testUrl_) && p->Name() == pinned) {
        fastNode_ = p;
        return p;
      }
    }
  }
  ProxyPtr candidate = members->front();
  std::uint16_t best = candidate->LastDelayForTestUrl(testUrl_);
  bool present = false;
  std::string fastName = fastNode_ ? fastNode_->Name() : std::string();
  for (std::size_t i = 1; i < members->size(); ++i) {
    const auto& p = (*members)[i];
    if (fastNode_ && p->Name() == fastName) present = true;
    if (!p->AliveForTestUrl(testUrl_)) continue;
    std::uint16_t d = p->LastDelayForTestUrl(testUrl_);
    // Strictly less, so with equal delays the earlier member stays the candidate.
    if (d < best) {
      candidate = p;
      best = d;
    }
  }
  // With a candidate at 80 and a tolerance of 50 the limit is 130: a previous pick that is alive
  // and was found by the loop stays at 120 and is replaced at 140.
  if (!fastNode_ || !present || !fastNode_->AliveForTestUrl(testUrl_) ||
      fastNode_->LastDelayForTestUrl(testUrl_) >
          static_cast<std::uint16_t>(candidate->LastDelayForTestUrl(testUrl_) + tolerance_)) {
    fastNode_ = candidate;
  }
  return fastNode_;
}

ProxyPtr URLTestGroup::fast(bool touch) {
  // A pick whose delay is still unknown is dropped after one second instead of ten, so first
  // measurements soon count.
  fastSingle_.ForgetAfter(std::chrono::seconds(1), [this](const ProxyPtr& p) {
    return p && p->LastDelayForTestUrl(testUrl_) == constant::kDelayUnknown;
  });
  auto out = fastSingle_.DoBlocking([this, touch] { return compute(touch); });
  // A shared result means compute did not run for this call, so its touch has to be made here.
  if (out.shared && touch) Touch();
  return *out.value;
}

std::string URLTestGroup::Now() { return fast(false)->Name(); }

ProxyPtr URLTestGroup::Unwrap(const constant::Metadata&, bool touch) { return fast(touch); }

GroupBase::HealthCheckFn URLTestGroup::checkFn() {
  // The weak pointer lets the group be destroyed before the check runs; the check then does
  // nothing.
  std::weak_ptr<URLTestGroup> weak = std::static_pointer_cast<URLTestGroup>(SelfBase());
  return [weak]() -> awaitable<void> {
    auto self = weak.lock();
    if (self) co_await self->healthCheck();
  };
}

awaitable<void> URLTestGroup::healthCheck() {
  // Holds the group across the suspension, so fastSingle_ still exists for the second Reset.
  auto self = SelfBase();
  fastSingle_.Reset();
  co_await GroupBase::healthCheck();
  fastSingle_.Reset();
}

awaitable<Result<constant::ConnPtr>> URLTestGroup::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  co_return co_await countedDial(ctx, metadata, fast(true), checkFn());
}

awaitable<Result<constant::PacketConnPtr>> URLTestGroup::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto ex = co_await boost::asio::this_coro::executor;
  ProxyPtr p = fast(true);
  auto r = co_await p->ListenPacketContext(ctx, metadata);
  if (!r) {
    onDialFailed(ex, p->Type(), r.error(), checkFn());
  } else {
    (*r)->AppendToChains(*this);
  }
  co_return r;
}

bool URLTestGroup::SupportUDP() const {
  if (disableUDP_) return false;
  return const_cast<URLTestGroup*>(this)->fast(false)->SupportUDP();
}

bool URLTestGroup::IsL3Protocol(const constant::Metadata& metadata) const {
  return const_cast<URLTestGroup*>(this)->fast(false)->IsL3Protocol(metadata);
}

awaitable<Status> URLTestGroup::Set(std::string name) {
  for (const auto& p : *GetProxies(false)) {
    if (p->Name() == name) {
      {
        std::lock_guard lock(mu_);
        selected_ = name;
      }
      fastSingle_.Reset();
      co_return Ok();
    }
  }
  co_return Fail(ErrProxyNotExist());
}

void URLTestGroup::ForceSet(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    selected_ = name;
  }
  fastSingle_.Reset();
}

awaitable<Result<DelayMap>> URLTestGroup::URLTest(ContextPtr ctx, std::string, StatusRanges expected) {
  co_return co_await GroupBase::URLTest(ctx, testUrl_, expected);
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  auto* self = const_cast<URLTestGroup*>(this);
  nlohmann::json j;
  self->baseJSON(j);
  j["expectedStatus"] = expectedStatus_;
  // "fixed" is the pin and "now" the pick; they differ while the pinned member is dead or absent.
  j["fixed"] = selected();
  j["now"] = self->Now();
  j["testUrl"] = testUrl_;
  return text::DumpJSON(j);
}

}  // namespace bk::outboundgroup
