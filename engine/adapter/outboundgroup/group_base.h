// What the four proxy-group kinds share: the member list drawn from the
// providers (filtered, cached per provider version), the URL test of all
// members, and the failed-dial accounting that starts provider health
// checks. Also the two interfaces through which the engine reaches groups.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/common/async/mutex.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/common/regexp.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bk::outboundgroup {

using constant::awaitable;
using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::StatusRanges;
using constant::provider::ProxyProviderPtr;

// Shared with the cache; never modified by its holders.
using ProxyList = std::shared_ptr<const std::vector<ProxyPtr>>;
using DelayMap = std::map<std::string, std::uint16_t>;

// The group operations beyond the outbound interface. Reach them with
// dynamic_cast on a Proxy's Adapter().
class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The member currently in use; empty for load-balance groups.
  virtual std::string Now() = 0;
  virtual std::vector<ProxyPtr> Proxies() = 0;
  virtual void Touch() = 0;
  // Delays of the members that passed; an error when none did.
  virtual awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, StatusRanges expected) = 0;
};

// Groups whose member can be chosen by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Takes the name unchecked.
  virtual void ForceSet(const std::string& name) = 0;
  // Takes it only when a member has exactly that name ("proxy not exist").
  virtual awaitable<Status> Set(std::string name) = 0;
};

// The engine's default test URL, replaced by each setup.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// "proxy not exist"
const Error& ErrProxyNotExist();

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::int64_t TestTimeout = 0;
  std::int64_t MaxFailedTimes = 0;
  ProxyPtr EmptyFallback;
  std::vector<ProxyProviderPtr> Providers;
};

// Splits at every back-tick and compiles each piece (case-sensitive).
Result<std::vector<rules::common::RegexpPtr>> CompileFilters(const std::string& text);

// What the group parser resolved for every kind.
struct KindOption {
  std::string TestUrl;
  // Normalised: "*" when none was given.
  std::string ExpectedStatus = "*";
  bool DisableUDP = false;
};

// The compiled filters of a group base; the only failure of construction.
struct CompiledFilters {
  std::vector<rules::common::RegexpPtr> filter;
  std::vector<rules::common::RegexpPtr> exclude;
};
Result<CompiledFilters> CompileGroupFilters(const GroupBaseOption& opt);

class GroupBase : public outbound::Base, public ProxyGroup {
 public:
  using HealthCheckFn = std::function<awaitable<void>()>;

  // The member list (never empty: the empty-fallback proxy stands in).
  ProxyList GetProxies(bool touch);

  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  std::vector<ProxyPtr> Proxies() override { return *GetProxies(false); }
  void Touch() override;
  awaitable<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, StatusRanges expected) override;
  std::string Addr() const override { return {}; }
  bool SupportUOT() const override { return false; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }

  const ProxyPtr& EmptyFallback() const { return emptyFallback_; }
  const std::vector<ProxyProviderPtr>& Providers() const { return providers_; }
  std::int64_t FailedTimes() const { return failedTimes_.load(); }
  bool FailedTesting() const { return failedTesting_.load(); }

 protected:
  GroupBase(GroupBaseOption opt, CompiledFilters filters);

  std::shared_ptr<GroupBase> SelfBase() { return std::static_pointer_cast<GroupBase>(shared_from_this()); }

  // Counts a failure on a task of its own and returns at once.
  void onDialFailed(const boost::asio::any_io_executor& ex, constant::AdapterType kind, const Error& err,
                    HealthCheckFn hc);
  void onDialSuccess();
  // Tests every provider once; a check already running is not doubled.
  awaitable<void> healthCheck();

  // Dials through member with failure accounting (first-write callback for
  // connections that finish their handshake with the first write).
  awaitable<Result<constant::ConnPtr>> countedDial(ContextPtr ctx, MetadataPtr metadata, ProxyPtr member,
                                                   HealthCheckFn hc);

  // The JSON members every kind writes.
  void baseJSON(nlohmann::json& j);

 private:
  static awaitable<void> failureTask(std::shared_ptr<GroupBase> self, Error err, HealthCheckFn hc);

  bool hidden_;
  std::string icon_;
  std::vector<rules::common::RegexpPtr> filterRegs_;
  std::vector<rules::common::RegexpPtr> excludeFilterRegs_;
  std::vector<std::string> excludeTypeArray_;
  std::vector<ProxyProviderPtr> providers_;

  async::AsyncMutex failedTestMux_;
  std::atomic<std::int64_t> failedTimes_{0};
  SteadyTime failedTime_{};
  std::atomic<bool> failedTesting_{false};
  std::int64_t testTimeout_;
  std::int64_t maxFailedTimes_;
  ProxyPtr emptyFallback_;

  std::mutex getProxiesMutex_;
  std::vector<std::uint32_t> providerVersions_;
  ProxyList providerProxies_;
};

// "Selector", ... of a kind, lower-cased.
std::string LowerKind(constant::AdapterType t);

}  // namespace bk::outboundgroup
