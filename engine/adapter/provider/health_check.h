// How a provider reaches its health checker: the operations the providers
// and groups use, and the factory that builds one. The engine installs the
// real checker's factory at start-up; until then checks are recorded but
// never run.
#pragma once

#include "engine/constant/adapters.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bk::provider {

using constant::awaitable;
using constant::ProxyPtr;
using constant::StatusRanges;

class HealthCheck {
 public:
  virtual ~HealthCheck() = default;
  // Replaces the member list (a shared, immutable list).
  virtual void SetProxies(std::vector<ProxyPtr> proxies) = 0;
  virtual std::string Url() const = 0;
  virtual StatusRanges ExpectedStatus() const = 0;
  // Periodic checks are configured.
  virtual bool Auto() const = 0;
  virtual void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                       std::uint32_t interval_seconds) = 0;
  // Records a use, which keeps lazy periodic checks running.
  virtual void Touch() = 0;
  // Tests every member now, skipping none.
  virtual awaitable<void> Check() = 0;
  // Starts the periodic task.
  virtual void Process() = 0;
  virtual void Close() = 0;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

struct HealthCheckOption {
  std::vector<ProxyPtr> Proxies;
  std::string Url;
  // Milliseconds; 0 means 5000.
  std::uint32_t Timeout = 0;
  // Seconds; 0 means no periodic checks.
  std::uint32_t Interval = 0;
  bool Lazy = true;
  StatusRanges ExpectedStatus;
};

using HealthCheckFactory = std::function<HealthCheckPtr(HealthCheckOption)>;
void SetHealthCheckFactory(HealthCheckFactory f);

// An empty URL means no periodic checks and any status.
HealthCheckPtr NewHealthCheck(HealthCheckOption opt);

}  // namespace bk::provider
