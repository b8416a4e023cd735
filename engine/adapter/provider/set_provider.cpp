/*
 * Turns configuration payloads, files and downloads into proxy lists. Both factories render a
 * payload as YAML text, so the parser that reads fetched content reads it too. The set provider's
 * fetcher hands over new lists through a callback, which swaps the list and, once Initial has
 * recorded an executor, can start a health check. Subscription headers travel beside the content:
 * a read hook puts them in the cache file and in an atomic snapshot, and Initial loads the cached
 * one.
 */
#include "engine/adapter/provider/set_provider.h"

#include "engine/component/resource/vehicle.h"
#include "engine/tunnel/statistic/manager.h"

#include <yaml-cpp/yaml.h>

namespace bk::provider {

namespace {

YAML::Node ToYaml(const structure::Value& v) {
  using K = structure::Value::Kind;
  switch (v.kind()) {
    case K::kNull: return YAML::Node();
    case K::kBool: return YAML::Node(v.AsBool());
    case K::kInt: return YAML::Node(v.AsInt());
    case K::kUint: return YAML::Node(v.AsUint());
    case K::kFloat: return YAML::Node(v.AsFloat());
    case K::kString: return YAML::Node(v.AsString());
    case K::kList: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& e : v.AsList()) n.push_back(ToYaml(e));
      return n;
    }
    case K::kMap: {
      YAML::Node n(YAML::NodeType::Map);
      // Keys are converted like values, so they need not be strings. yaml-cpp matches a Node key
      // by identity, not by content, so each pair becomes an entry of its own.
      for (const auto& e : v.AsMap()) n[ToYaml(e.key)] = ToYaml(e.value);
      return n;
    }
  }
  return YAML::Node();
}

}  // namespace

std::string RenderProxiesDocument(const std::vector<structure::Value>& payload) {
  YAML::Node root(YAML::NodeType::Map);
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& e : payload) list.push_back(ToYaml(e));
  root["proxies"] = list;
  YAML::Emitter out;
  out << root;
  return out.c_str();
}

ProxySetProvider::ProxySetProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc)
    : BaseProvider(std::move(name), std::move(proxies), std::move(hc)) {}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, Duration interval,
                                                              const std::vector<structure::Value>& payload,
                                                              ProxiesParser parser, VehiclePtr vehicle,
                                                              HealthCheckPtr hc) {
  std::vector<ProxyPtr> first;
  // With an empty payload nothing is parsed and the provider starts without proxies. A parse error
  // returns from here, before any provider exists.
  if (!payload.empty()) {
    BK_TRY(first, parser(RenderProxiesDocument(payload)));
    hc->SetProxies(first);
  }
  auto pd = std::make_shared<ProxySetProvider>(name, std::move(first), std::move(hc));
  // The provider owns the fetcher, which holds the callback below, so a strong pointer captured
  // there would close a cycle and neither would be freed.
  std::weak_ptr<ProxySetProvider> weak = pd;
  if (auto* http = dynamic_cast<component::resource::HTTPVehicle*>(vehicle.get())) {
    http->SetInRead([weak](const component::resource::HttpResponse& resp) {
      auto self = weak.lock();
      if (!self) return;
      for (const auto& [key, values] : resp.header) {
        // The length test comes first because std::equal reads as many characters from the literal
        // as the key has. Only the key is lowercased: "Subscription-Userinfo" has 21 characters
        // and matches.
        if (key.size() != 21 || !std::equal(key.begin(), key.end(), "subscription-userinfo",
                                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
          continue;
        }
        if (values.empty() || values.front().empty()) return;
        self->cacheFile()->SetSubscriptionInfo(self->Name(), values.front());
        self->OnSubscriptionHeader(values.front());
        return;
      }
    });
  }
  pd->fetcher_ = std::make_shared<ProxyFetcher>(name, interval, std::move(vehicle), std::move(parser),
                                                [weak](std::vector<ProxyPtr> ps) {
                                                  if (auto self = weak.lock()) self->onProxies(std::move(ps));
                                                });
  return pd;
}

void ProxySetProvider::onProxies(std::vector<ProxyPtr> proxies) {
  setProxies(std::move(proxies));
  if (!GetHealthCheck()->Auto()) return;
  std::optional<boost::asio::any_io_executor> ex;
  {
    std::lock_guard lock(exMu_);
    ex = ex_;
  }
  // No executor is known until Initial has run; a list arriving earlier is stored but not checked.
  if (!ex) return;
  auto hc = GetHealthCheck();
  // Captures the health check rather than this, so the spawned run does not rely on the provider
  // staying alive.
  auto check = [hc]() -> awaitable<void> { co_await hc->Check(); };
  async::Spawn(*ex, std::move(check));
}

awaitable<Status> ProxySetProvider::Initial() {
  auto ex = co_await boost::asio::this_coro::executor;
  {
    // Recorded before the fetcher starts, since a list delivered during its Initial needs the
    // executor for its check.
    std::lock_guard lock(exMu_);
    ex_ = ex;
  }
  BK_CO_CHECK(co_await BaseProvider::Initial());
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  // An empty cached header changes nothing, so a record already set by the read hook stays.
  OnSubscriptionHeader(cacheFile()->GetSubscriptionInfo(Name()));
  closeAllConnections();
  co_return Ok();
}

// Collects the matching trackers first and closes them after the walk, so nothing Close does to
// the manager's set can disturb Range. The break lists a tracker once even if its chain names this
// provider twice.
void ProxySetProvider::closeAllConnections() {
  std::string name = Name();
  std::vector<statistic::TrackerPtr> doomed;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    for (const auto& pn : t->ProviderChains()) {
      if (pn == name) {
        doomed.push_back(t);
        break;
      }
    }
    return true;
  });
  for (const auto& t : doomed) (void)t->Close();
}

awaitable<Status> ProxySetProvider::Update() {
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

awaitable<Status> ProxySetProvider::SideUpdate(std::string content) {
  auto r = co_await fetcher_->SideUpdate(std::move(content));
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

void ProxySetProvider::SetCacheFile(component::profile::cachefile::CacheFilePtr c) {
  std::lock_guard lock(exMu_);
  cache_ = std::move(c);
}

component::profile::cachefile::CacheFilePtr ProxySetProvider::cacheFile() {
  std::lock_guard lock(exMu_);
  // Resolved on first use and then kept; a later SetCacheFile still replaces it.
  if (!cache_) cache_ = component::profile::cachefile::Cache();
  return cache_;
}

void ProxySetProvider::OnSubscriptionHeader(std::string_view header) {
  if (header.empty()) return;
  // Each header builds a new immutable record, so readers on other threads keep a whole snapshot
  // without taking a lock.
  subscriptionInfo_.store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(header)));
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  auto s = subscriptionInfo_.load();
  if (!s) return std::nullopt;
  return *s;
}

std::string ProxySetProvider::ExtraJSON() const {
  auto s = subscriptionInfo_.load();
  if (!s) return {};
  // The leading comma lets the text follow earlier members of a JSON object; without a record the
  // result is empty, comma included.
  return ",\"subscriptionInfo\":" + SubscriptionInfoJSON(*s);
}

InlineProvider::InlineProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc)
    : BaseProvider(std::move(name), std::move(proxies), std::move(hc)), updateAt_(DefaultClock().Now()) {}

awaitable<Status> InlineProvider::Update() {
  std::lock_guard lock(mu_);
  updateAt_ = DefaultClock().Now();
  co_return Ok();
}

SysTime InlineProvider::UpdatedAt() const {
  std::lock_guard lock(mu_);
  return updateAt_;
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const std::vector<structure::Value>& payload,
                                                          const ProxiesParser& parser, HealthCheckPtr hc) {
  // Unlike the set provider, an empty payload is parsed too, as a document with an empty list, so
  // the parser decides whether that is an error.
  BK_TRY(auto ps, parser(RenderProxiesDocument(payload)));
  hc->SetProxies(ps);
  return std::make_shared<InlineProvider>(std::move(name), std::move(ps), std::move(hc));
}

}  // namespace bk::provider
