// Rules on the process that owns the connection.
#pragma once

#include "engine/common/utils/ranges.h"
#include "engine/rules/common/base.h"
#include "engine/rules/common/regexp.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bk::rules::common {

// One class serves six rule types: the type selects both the metadata field (name or path) and the
// way it is compared.
class Process : public Base {
 public:
  Process(std::string pattern, std::string adapter, constant::RuleType type, RegexpPtr regexp);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  // Must stay declared before lower_pattern_, which the constructor computes from this member
  // after the parameter has been moved away.
  std::string pattern_;
  std::string lower_pattern_;
  std::string adapter_;
  constant::RuleType rule_type_;
  // Null except for the two regex types, where Match uses it without a check; NewProcess ensures
  // it is set for them.
  RegexpPtr regexp_;
};

// type is one of the six process rule types; the regex types compile the
// pattern case-insensitively.
Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string adapter, constant::RuleType type);

// Matches the numeric user id against a list of ranges.
class Uid : public Base {
 public:
  Uid(utils::IntRanges<std::uint32_t> uids, std::string payload, std::string adapter)
      : uids_(std::move(uids)), o_uid_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return o_uid_; }
  constant::RuleType RuleType() const override { return RuleType::Uid; }

 private:
  utils::IntRanges<std::uint32_t> uids_;
  // The text the ranges were parsed from, kept for Payload.
  std::string o_uid_;
  std::string adapter_;
};

// Fails when the text does not parse or holds no range.
Result<std::shared_ptr<Uid>> NewUid(std::string_view payload, std::string adapter);

}  // namespace bk::rules::common
