// Providers whose list comes from content: the set provider (a file or a
// download kept current by its fetcher) and the inline provider (the
// configuration's payload).
#pragma once

#include "engine/adapter/provider/fetcher.h"
#include "engine/adapter/provider/provider.h"
#include "engine/adapter/provider/proxies_parser.h"
#include "engine/common/structure/value.h"
#include "engine/component/profile/cachefile/cachefile.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <optional>

namespace bk::provider {

using ProxyFetcher = Fetcher<std::vector<ProxyPtr>>;

class ProxySetProvider : public BaseProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  ProxySetProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc);

  awaitable<Status> Initial() override;
  awaitable<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  // Content the app fetched itself.
  awaitable<Status> SideUpdate(std::string content);

  // The raw "subscription-userinfo" header of a download; empty keeps the
  // previous record.
  void OnSubscriptionHeader(std::string_view header);
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  // Where subscription headers are kept; the process-wide file when unset.
  void SetCacheFile(component::profile::cachefile::CacheFilePtr c);
  const std::shared_ptr<ProxyFetcher>& GetFetcher() const { return fetcher_; }

 protected:
  SysTime UpdatedAt() const override { return fetcher_->UpdatedAt(); }
  std::string ExtraJSON() const override;
  void CloseInner() override { fetcher_->Close(); }

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string, Duration,
                                                                       const std::vector<structure::Value>&,
                                                                       ProxiesParser, VehiclePtr, HealthCheckPtr);
  void onProxies(std::vector<ProxyPtr> proxies);
  void closeAllConnections();

  std::shared_ptr<ProxyFetcher> fetcher_;
  std::atomic<std::shared_ptr<const SubscriptionInfo>> subscriptionInfo_;
  component::profile::cachefile::CacheFilePtr cacheFile();

  std::mutex exMu_;
  std::optional<boost::asio::any_io_executor> ex_;
  component::profile::cachefile::CacheFilePtr cache_;
};

// payload, when not empty, is the list served before any content loads.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, Duration interval,
                                                              const std::vector<structure::Value>& payload,
                                                              ProxiesParser parser, VehiclePtr vehicle,
                                                              HealthCheckPtr hc);

class InlineProvider : public BaseProvider {
 public:
  InlineProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc);
  // Only the update time moves; the payload is not parsed again.
  awaitable<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }

 protected:
  SysTime UpdatedAt() const override;

 private:
  mutable std::mutex mu_;
  SysTime updateAt_;
};

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const std::vector<structure::Value>& payload,
                                                          const ProxiesParser& parser, HealthCheckPtr hc);

// A YAML document with the single key "proxies" holding the list.
std::string RenderProxiesDocument(const std::vector<structure::Value>& payload);

}  // namespace bk::provider
