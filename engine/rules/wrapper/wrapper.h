// Top-level rules carry hit and miss statistics and a run-time switch.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/constant/rule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bk::rules::wrapper {

// An instant as nanoseconds since the Unix epoch; never set reads as the epoch.
class AtomicTime {
 public:
  SysTime Load() const;
  void Store(SysTime t);
  // Skips the write (and the cache-line transfer) when the value is current.
  void StoreIfChanged(SysTime t);
  SysTime Swap(SysTime t);
  // RFC 3339 in local time with up to nine fraction digits.
  Result<std::string> MarshalText() const;
  // Strict RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00").
  Status UnmarshalText(std::string_view text);

 private:
  std::atomic<std::int64_t> ns_{0};
};

class RuleWrapper : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  SysTime HitAt() const override { return hit_at_.Load(); }
  std::uint64_t HitCount() const override { return hit_count_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  SysTime MissAt() const override { return miss_at_.Load(); }
  std::uint64_t MissCount() const override { return miss_count_.load(std::memory_order_relaxed); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return rule_; }

 private:
  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  // Hits and misses on their own cache lines: walks on many threads write
  // the miss side of most rules at once.
  alignas(64) std::atomic<std::uint64_t> hit_count_{0};
  AtomicTime hit_at_;
  alignas(64) std::atomic<std::uint64_t> miss_count_{0};
  AtomicTime miss_at_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace bk::rules::wrapper
