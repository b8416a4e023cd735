// Rule providers: named rule sets that RULE-SET rules ask. The matching
// structure is immutable once built and is replaced whole on each update.
#pragma once

#include "engine/adapter/provider/fetcher.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/provider/bundle.h"
#include "engine/rules/provider/strategy.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace bk::rules::provider {

using constant::awaitable;

// Shared by both provider kinds.
class BaseProvider : public constant::provider::RuleProvider {
 public:
  BaseProvider(RuleBehavior behavior, RuleStrategyPtr strategy) : behavior_(behavior), strategy_(std::move(strategy)) {}
  RuleBehavior Behavior() const override { return behavior_; }
  std::int64_t Count() const override { return Current()->Count(); }
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override {
    return Current()->Match(metadata, helper);
  }
  std::any Strategy() const override { return std::static_pointer_cast<const RuleStrategy>(Current()); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }

 protected:
  std::shared_ptr<RuleStrategy> Current() const { return strategy_.load(std::memory_order_acquire); }
  void Publish(RuleStrategyPtr s) { strategy_.store(std::move(s), std::memory_order_release); }

 private:
  RuleBehavior behavior_;
  std::atomic<std::shared_ptr<RuleStrategy>> strategy_;
};

class InlineProvider : public BaseProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 const common::ParseRuleFunc& parse);
  awaitable<Status> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  awaitable<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  SysTime UpdatedAt() const { return SysTime(SysTime::duration(update_at_.load())); }
  std::string MarshalJSON() const;

 private:
  std::string name_;
  std::vector<std::string> payload_;
  std::atomic<SysTime::rep> update_at_;
};

// Content from a vehicle (a local file or a download), kept current by the
// content fetcher: the first load takes the vehicle's file, else the bundle
// entry, else the vehicle's Read; then downloads are pulled on the interval
// and local files are reloaded when they change. The refresh tasks run on
// the engine's runtime and end when the provider is released.
class RuleSetProvider : public BaseProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  using RuleFetcher = bk::provider::Fetcher<RuleStrategyPtr>;

  RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, std::chrono::seconds interval,
                  constant::provider::VehiclePtr vehicle, BundleFile bundle, common::ParseRuleFunc parse,
                  const std::vector<std::string>& payload);
  ~RuleSetProvider() override;
  awaitable<Status> Initial() override;
  std::string Name() const override { return name_; }
  awaitable<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override { return vehicle_->Type(); }
  RuleFormat Format() const { return format_; }
  std::chrono::seconds Interval() const { return interval_; }
  SysTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  std::string MarshalJSON() const;
  // Stops the refresh; idempotent.
  void Close();

  // Parses content into a new strategy; the current one stays on failure.
  Result<RuleStrategyPtr> Parse(std::span<const std::uint8_t> content) const;
  const constant::provider::VehiclePtr& Vehicle() const { return vehicle_; }
  // Content fetched elsewhere, taken as if the vehicle had read it: the same
  // digest only refreshes the file's and the update's times; new content is
  // parsed, written to the vehicle's file and installed.
  awaitable<Status> SideUpdate(std::vector<std::uint8_t> content);

 private:
  struct Self;

  std::string name_;
  RuleFormat format_;
  std::chrono::seconds interval_;
  constant::provider::VehiclePtr vehicle_;
  common::ParseRuleFunc parse_;
  std::shared_ptr<Self> self_;
  std::shared_ptr<RuleFetcher> fetcher_;
};

// Tells the dispatcher's listeners of each successful update.
void SetRuleUpdateNotifier(std::function<void(const constant::provider::RuleProviderPtr&)> f);

}  // namespace bk::rules::provider
