// The contract of proxy and rule providers and of the vehicles that fetch
// their content. Implementations are called from many tasks at once.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/utils/callback.h"
#include "engine/common/utils/hash.h"
#include "engine/constant/adapters.h"
#include "engine/constant/context.h"
#include "engine/constant/metadata.h"
#include "engine/constant/provider/provider_kinds.h"
#include "engine/constant/rule.h"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bk::constant::provider {

class Provider {
 public:
  virtual ~Provider() = default;
  // The first load.
  virtual awaitable<Status> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches again now.
  virtual awaitable<Status> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual std::int64_t Count() const = 0;
  // Tests all its outbounds now.
  virtual awaitable<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Adds an extra test URL to the health checks.
  virtual void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                       std::uint32_t interval_seconds) = 0;
  // Marks the provider as used, which starts lazy health checks.
  virtual void Touch() = 0;
  // Grows by one each time the outbound list is replaced.
  virtual std::uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual std::int64_t Count() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The loaded matching structure, of whatever type the behaviour uses.
  virtual std::any Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// The providers as the controller and the rules see them.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // Subscribers hear of every rule-provider update.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

// The content of one Read.
struct VehicleContent {
  std::vector<std::uint8_t> data;
  utils::HashType hash;
};

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local file.
  virtual std::string Path() const = 0;
  // The outbound used for downloads.
  virtual std::string Proxy() const = 0;
  // The content and its hash; held is the hash of the content already held.
  virtual awaitable<Result<VehicleContent>> Read(ContextPtr ctx, utils::HashType held) = 0;
  virtual provider::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores the content at Path.
  virtual awaitable<Status> Write(std::vector<std::uint8_t> data) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

}  // namespace bk::constant::provider
