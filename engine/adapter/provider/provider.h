// Proxy providers: named, replaceable lists of outbounds that groups draw
// their members from. The compatible provider wraps a fixed list; the list
// is replaced whole (never edited in place) and each replacement raises the
// version, so groups notice without comparing members.
#pragma once

#include "engine/adapter/provider/health_check.h"
#include "engine/constant/provider/provider.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace bk::provider {

using constant::provider::ProviderType;
using constant::provider::VehicleType;

// What every kind shares; the JSON form is the controller's.
class BaseProvider : public constant::provider::ProxyProvider {
 public:
  BaseProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc);
  ~BaseProvider() override;

  std::int64_t Count() const override;
  awaitable<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return hc_->Url(); }
  std::string Name() const override { return name_; }
  std::vector<ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                               std::uint32_t interval_seconds) override;
  void Touch() override { hc_->Touch(); }
  ProviderType Type() const override { return ProviderType::Proxy; }
  std::uint32_t Version() const override;
  // Starts the periodic health check when one is configured.
  awaitable<Status> Initial() override;

  virtual Result<std::string> MarshalJSON() const;
  // Idempotent; also run by the destructor when nobody called it.
  virtual Status Close();

  const HealthCheckPtr& GetHealthCheck() const { return hc_; }

 protected:
  void setProxies(std::vector<ProxyPtr> proxies);
  virtual SysTime UpdatedAt() const { return {}; }
  // Extra members after "updatedAt" (with a leading comma), or empty.
  virtual std::string ExtraJSON() const { return {}; }
  virtual void CloseInner() {}

 private:
  std::string name_;
  mutable std::shared_mutex mutex_;
  std::vector<ProxyPtr> proxies_;
  std::uint32_t version_ = 0;
  HealthCheckPtr hc_;
  std::atomic<bool> closed_{false};
};

class CompatibleProvider : public BaseProvider {
 public:
  using BaseProvider::BaseProvider;
  awaitable<Status> Update() override { co_return Ok(); }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Compatible; }
};

// Fails with "provider need one proxy at least" for an empty list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                                  HealthCheckPtr hc);

}  // namespace bk::provider
