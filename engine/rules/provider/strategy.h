// The matching structures behind rule providers. A strategy is filled once
// (Reset, Insert..., FinishInsert, or FromKrs) and never changed after it is
// published; an update builds a new one.
#pragma once

#include "engine/component/cidr/ipcidr_set.h"
#include "engine/component/trie/domain_set.h"
#include "engine/constant/provider/provider_kinds.h"
#include "engine/constant/rule.h"
#include "engine/rules/common/payload.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bk::rules::provider {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

// Filling is not synchronised, while Match is const and may run on many threads. A strategy must
// therefore be complete before it is shared, and must not be reset afterwards.
class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  // Entries accepted by Insert, so skipped lines are not included.
  virtual std::int64_t Count() const = 0;
  // Needed after the last Insert: the domain form builds its lookup set here and the address form
  // merges its ranges.
  virtual void FinishInsert() = 0;
  // Returns nothing, so a caller can notice a refused entry only by Count not rising.
  virtual void Insert(std::string_view rule) = 0;
  // The metadata is not const: a callback in the helper may fill in the destination address during
  // the match.
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  // Brings back the empty state, ready for Insert, so that a strategy can be filled from the start
  // again.
  virtual void Reset() = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// Strategies with a binary form.
class KrsRuleStrategy : public RuleStrategy {
 public:
  // Each entry as text until f answers false.
  virtual void DumpKrs(const std::function<bool(const std::string&)>& f) const = 0;
  // Reads the payload from the front of in; count comes from the header.
  virtual Status FromKrs(std::span<const std::uint8_t>& in, std::int64_t count) = 0;
  virtual Status WriteKrs(std::string& out) const = 0;
};

// Entries are collected in a builder and answered from a separate set made out of it.
class DomainStrategy : public KrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  std::int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view rule) override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  void DumpKrs(const std::function<bool(const std::string&)>& f) const override;
  Status FromKrs(std::span<const std::uint8_t>& in, std::int64_t count) override;
  Status WriteKrs(std::string& out) const override;
  // Null before the set is built and again after Reset, so callers have to check it.
  const component::trie::DomainSetPtr& Set() const { return domain_set_; }

 private:
  std::int64_t count_ = 0;
  component::trie::DomainSetBuilder builder_;
  component::trie::DomainSetPtr domain_set_;
};

// Compares the destination address only. Source matching works because RuleSet swaps the two sides
// before it asks.
class IpcidrStrategy : public KrsRuleStrategy {
 public:
  // The set exists from the start, so Insert works even without a Reset first.
  IpcidrStrategy() : cidr_set_(std::make_shared<component::cidr::IpCidrSet>()) {}
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  std::int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view rule) override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  void DumpKrs(const std::function<bool(const std::string&)>& f) const override;
  Status FromKrs(std::span<const std::uint8_t>& in, std::int64_t count) override;
  Status WriteKrs(std::string& out) const override;
  // The merged ranges (the TUN route exclusion reads them).
  std::shared_ptr<const component::cidr::IpCidrSet> ToIpCidr() const { return cidr_set_; }

 private:
  // Counted per accepted entry and not lowered by the merge, so it can exceed the number of ranges
  // left.
  std::int64_t count_ = 0;
  std::shared_ptr<component::cidr::IpCidrSet> cidr_set_;
};

// Keeps whole rules and tries them one after another, so a miss costs a call to each of them.
class ClassicalStrategy : public RuleStrategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  std::int64_t Count() const override { return count_; }
  // Nothing is left to build, since Insert has already stored each entry as a parsed rule.
  void FinishInsert() override {}
  void Insert(std::string_view rule) override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;

 private:
  std::vector<constant::RulePtr> rules_;
  std::int64_t count_ = 0;
  // Called by Insert for each entry whose type is allowed, so it must be set before this strategy
  // is filled.
  common::ParseRuleFunc parse_;
};

// The parser is used only for the classical behavior. The other two ignore it, so it may be null
// for them.
RuleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse);

// Fills strategy from file content in the given format.
Result<RuleStrategyPtr> RulesParse(std::span<const std::uint8_t> content, RuleStrategyPtr strategy, RuleFormat format);
RuleStrategyPtr RulesParseInline(const std::vector<std::string>& rules, RuleStrategyPtr strategy);

}  // namespace bk::rules::provider
