/*
 * Keeps a chosen member name and looks it up in the current member list whenever a member is
 * needed, so a changed list takes effect by itself. Dials, packet listens and the UDP and L3
 * questions go to the member found, and a successful connection gets the group appended to its
 * chain. Set and ForceSet replace the name, which mu_ guards.
 */
#include "engine/adapter/outboundgroup/selector.h"

#include "engine/common/text/json_writer.h"

#include <nlohmann/json.hpp>

namespace bk::outboundgroup {

Selector::Selector(GroupBaseOption base, CompiledFilters filters, KindOption opt, std::string defaultSelected)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(opt.DisableUDP),
      selected_(std::move(defaultSelected)),
      testUrl_(std::move(opt.TestUrl)) {}

Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, GroupBaseOption base, KindOption opt) {
  base.Type = constant::AdapterType::Selector;
  BK_TRY(auto filters, CompileGroupFilters(base));
  return std::make_shared<Selector>(std::move(base), std::move(filters), std::move(opt), std::move(defaultSelected));
}

std::string Selector::selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

// The name is copied under the lock and the search runs without it. With duplicate names the first
// match wins; with members a and b and the chosen name c, the result is a. front() needs a
// non-empty list from GetProxies.
ProxyPtr Selector::selectedProxy(bool touch) {
  ProxyList members = GetProxies(touch);
  std::string want = selected();
  for (const auto& p : *members) {
    if (p->Name() == want) return p;
  }
  return members->front();
}

std::string Selector::Now() { return selectedProxy(false)->Name(); }

ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) { return selectedProxy(touch); }

awaitable<Result<constant::ConnPtr>> Selector::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  ProxyPtr p = selectedProxy(true);
  auto r = co_await p->DialContext(ctx, metadata);
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

awaitable<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  ProxyPtr p = selectedProxy(true);
  auto r = co_await p->ListenPacketContext(ctx, metadata);
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

bool Selector::SupportUDP() const {
  if (disableUDP_) return false;
  return const_cast<Selector*>(this)->selectedProxy(false)->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
  return const_cast<Selector*>(this)->selectedProxy(false)->IsL3Protocol(metadata);
}

awaitable<Status> Selector::Set(std::string name) {
  for (const auto& p : *GetProxies(false)) {
    if (p->Name() == name) {
      std::lock_guard lock(mu_);
      selected_ = name;
      co_return Ok();
    }
  }
  co_return Fail(ErrProxyNotExist());
}

// Stores the name without a membership check, so a name that joins the list later takes effect
// then.
void Selector::ForceSet(const std::string& name) {
  std::lock_guard lock(mu_);
  selected_ = name;
}

Result<std::string> Selector::MarshalJSON() const {
  auto* self = const_cast<Selector*>(this);
  nlohmann::json j;
  self->baseJSON(j);
  j["now"] = self->Now();
  // The default URL is reported as an empty string, so a non-empty value means the group has a URL
  // of its own.
  j["testUrl"] = testUrl_ == DefaultTestURL() ? std::string() : testUrl_;
  return text::DumpJSON(j);
}

}  // namespace bk::outboundgroup
