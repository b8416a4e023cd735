/*
 * Connects the controller's route layer to the running engine through a table of callbacks.
 * MakeLiveHooks fills the table from the helpers above it and a few lambdas, and InstallController
 * wraps it in a LiveSource and makes that the route source. The DNS and updater hooks read the
 * process-wide slots on each call, so they follow a configuration that is applied again, and they
 * must handle an empty slot.
 */
#include "engine/hub/hub.h"

#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/url_test_group.h"
#include "engine/adapter/provider/provider.h"
#include "engine/common/async/runtime.h"
#include "engine/component/resolver/facade.h"
#include "engine/component/updater/geo_updater.h"
#include "engine/dns/relay.h"
#include "engine/log/log.h"
#include "engine/rules/provider/rule_provider.h"

#include <atomic>

namespace bk::hub {
namespace {

namespace cachefile = component::profile::cachefile;
using route::GroupKind;
using route::awaitable;


// A null proxy gives a null adapter. dynamic_cast on null yields null, so the helpers below treat
// it like a proxy that is not a group.
constant::ProxyAdapterPtr adapterOf(const constant::ProxyPtr& p) { return p ? p->Adapter() : nullptr; }

// The order of the casts matters: a Selector that is also SelectAble has to be recognised first,
// or it would be reported as AutoSelect. A plain proxy fails all three and ends as None.
GroupKind kindOf(const constant::ProxyPtr& p) {
  auto a = adapterOf(p);
  if (!a) return GroupKind::None;
  if (dynamic_cast<outboundgroup::Selector*>(a.get())) return GroupKind::Select;
  if (dynamic_cast<outboundgroup::SelectAble*>(a.get())) return GroupKind::AutoSelect;
  if (dynamic_cast<outboundgroup::ProxyGroup*>(a.get())) return GroupKind::Other;
  return GroupKind::None;
}

// Accepts any SelectAble, so automatic groups can be set too, although the error text speaks of a
// Selector. The local adapter pointer stays in the coroutine frame while Set is awaited.
awaitable<Status> selectMember(const constant::ProxyPtr& group, std::string name) {
  auto a = adapterOf(group);
  auto* s = dynamic_cast<outboundgroup::SelectAble*>(a.get());
  if (!s) co_return Fail(std::string("Must be a Selector"));
  co_return co_await s->Set(std::move(name));
}

// Unlike selectMember, this ignores a group that cannot be selected and reports nothing.
void forceSet(const constant::ProxyPtr& group, const std::string& name) {
  auto a = adapterOf(group);
  if (auto* s = dynamic_cast<outboundgroup::SelectAble*>(a.get())) s->ForceSet(name);
}

awaitable<Result<std::map<std::string, std::uint16_t>>> groupURLTest(const constant::ProxyPtr& group, ContextPtr ctx,
                                                                    std::string url,
                                                                    constant::StatusRanges expected) {
  auto a = adapterOf(group);
  auto* g = dynamic_cast<outboundgroup::ProxyGroup*>(a.get());
  if (!g) co_return Fail(std::string("not a proxy group"));
  co_return co_await g->URLTest(std::move(ctx), std::move(url), std::move(expected));
}

Result<std::string> providerJSON(const constant::provider::ProxyProviderPtr& p) {
  if (auto* b = dynamic_cast<const provider::BaseProvider*>(p.get())) return b->MarshalJSON();
  return Fail(std::string("provider has no JSON form"));
}

// The two provider classes are tried in turn, each with its own MarshalJSON; a null pointer or
// another class ends in the failure.
Result<std::string> ruleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  if (auto* r = dynamic_cast<const rules::provider::RuleSetProvider*>(p.get())) return r->MarshalJSON();
  if (auto* i = dynamic_cast<const rules::provider::InlineProvider*>(p.get())) return i->MarshalJSON();
  return Fail(std::string("rule provider has no JSON form"));
}

// The controller's DNS resources answer only while the DNS section is on,
// that is while the apply step has installed a main resolver.
const Error& errDnsOff() {
  static const Error e("DNS section is disabled");
  return e;
}

// The local copy of the resolver pointer keeps the object alive across the await, even if DNS is
// reconfigured or switched off meanwhile. The query is taken by value, so it too lives in the
// coroutine frame until the exchange ends.
awaitable<Result<dnsmsg::Message>> exchange(ContextPtr ctx, dnsmsg::Message query) {
  auto r = resolver::MainResolver();
  if (!r) co_return Fail(errDnsOff());
  co_return co_await r->ExchangeContext(std::move(ctx), query);
}

awaitable<Result<std::vector<std::uint8_t>>> relay(ContextPtr ctx, std::vector<std::uint8_t> query,
                                                   std::size_t limit) {
  auto service = dns::DefaultService();
  // Resolver and service sit in separate slots, so both are checked before the packet is passed
  // on.
  if (!resolver::MainResolver() || !service) co_return Fail(errDnsOff());
  co_return co_await dns::RelayDnsPacket(std::move(ctx), std::move(service), query, limit);
}

awaitable<Status> updateGeoDatabases() {
  // Downloads and file replacement block: they run on the blocking pool.
  auto work = [] { return component::updater::UpdateGeoDatabases(); };
  co_return co_await async::RunBlocking(std::move(work));
}

awaitable<Status> downloadUI() {
  auto updater = component::updater::CurrentUIUpdater();
  if (!updater) co_return Fail(std::string("external-ui is not set"));
  // Capturing the pointer by value keeps this updater alive on the blocking pool when a new
  // configuration replaces the current one during the download.
  auto work = [updater] { return updater->DownloadUI(); };
  co_return co_await async::RunBlocking(std::move(work));
}

}  // namespace

route::LiveHooks MakeLiveHooks(CacheFileGetter cache) {
  // The getter is called inside each hook and not here, so building the table does not touch the
  // cache file.
  if (!cache) cache = [] { return cachefile::Cache(); };
  route::LiveHooks h;
  h.UpdateGeoDatabases = updateGeoDatabases;
  h.DownloadUI = downloadUI;
  h.HasFakeIP = [] { return resolver::ActiveEnhancer() != nullptr; };
  h.FlushFakeIP = []() -> Status {
    auto e = resolver::ActiveEnhancer();
    // With no enhancer there is nothing to flush, which counts as success.
    return e ? e->FlushFakeIP() : Ok();
  };
  h.FlushDnsCache = [] { resolver::ClearCache(async::Runtime::Default().NextExecutor()); };
  h.StorageGet = [cache](const std::string& key) -> std::optional<std::string> {
    auto v = cache()->GetStorage(key);
    // A missing key becomes nullopt, which callers can tell from a stored value of zero length.
    if (!v) return std::nullopt;
    return std::string(v->begin(), v->end());
  };
  h.StorageSet = [cache](const std::string& key, std::string value) {
    // The span only views value and is valid until the lambda returns. Its explicit length lets
    // zero bytes inside the value through.
    cache()->SetStorage(key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  };
  h.StorageDelete = [cache](const std::string& key) { cache()->DeleteStorage(key); };
  h.KindOf = kindOf;
  h.SelectMember = selectMember;
  h.ForceSet = forceSet;
  h.GroupURLTest = groupURLTest;
  h.SetSelected = [cache](const std::string& group, const std::string& name) { cache()->SetSelected(group, name); };
  h.ProviderJSON = providerJSON;
  h.RuleProviderJSON = ruleProviderJSON;
  h.Exchange = exchange;
  h.Relay = relay;
  return h;
}

void InstallController() { route::SetSource(std::make_shared<route::LiveSource>(MakeLiveHooks())); }

// Fills the same slot that downloadUI reads; after a null pointer is set, downloads fail with the
// "external-ui is not set" error.
void SetUIUpdater(std::shared_ptr<component::updater::UIUpdater> updater) {
  component::updater::SetCurrentUIUpdater(std::move(updater));
}

}  // namespace bk::hub
