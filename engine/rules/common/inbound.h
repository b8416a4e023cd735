// Rules on how a connection arrived: listener name, user, inbound kind,
// network, DSCP, rematch name, and the catch-all.
#pragma once

#include "engine/common/utils/ranges.h"
#include "engine/constant/inbound_type.h"
#include "engine/constant/network.h"
#include "engine/rules/common/base.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bk::rules::common {

// IN-NAME, IN-USER and REMATCH-NAME: a "/" list of exact names.
class NameList : public Base {
 public:
  // The type should be InName, InUser or RematchName, as it decides which metadata field Match
  // reads.
  NameList(constant::RuleType type, std::vector<std::string> names, std::string adapter, std::string payload)
      : type_(type), names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // The list as it was written, with its spaces; Names() returns the separate, trimmed entries.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return type_; }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  constant::RuleType type_;
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

// This factory and the next two differ in the rule type and the error text. Each fails if some
// part of the "/" list is empty after trimming.
Result<std::shared_ptr<NameList>> NewInName(std::string_view payload, std::string adapter);
Result<std::shared_ptr<NameList>> NewInUser(std::string_view payload, std::string adapter);
Result<std::shared_ptr<NameList>> NewRematchName(std::string_view payload, std::string adapter);

// Matches when the connection's inbound type is one of a fixed list. The payload is kept for
// display and plays no part in matching.
class InType : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return RuleType::InType; }

 private:
  // May hold more entries than the payload has words, since one word can expand to two types.
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

// "SOCKS" stands for both SOCKS4 and SOCKS5.
Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string adapter);

// Matches one network exactly; a rule for both TCP and UDP cannot be expressed with a single
// instance.
class NetworkType : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // Rebuilt from the stored value, so the spelling given to the factory is not preserved.
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// Accepts TCP or UDP in either case and fails on other text, including an empty payload.
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view payload, std::string adapter);

// Matches when the connection's DSCP value lies in one of the ranges. The constructor does not
// check bounds; NewDSCP is what keeps them within 0 to 63.
class DSCP : public Base {
 public:
  DSCP(utils::IntRanges<std::uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return RuleType::DSCP; }

 private:
  // Held in eight bits, which is enough once the factory has refused values above 63.
  utils::IntRanges<std::uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// Fails when the range text does not parse or when a range ends above 63. The original text is
// kept as the payload.
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string adapter);

// The catch-all (MATCH); a class cannot share its name with Rule::Match.
class MatchRule : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  // Answers true without looking at the metadata, so it also matches a connection with no host or
  // address.
  std::pair<bool, std::string> Match(Metadata&, const RuleMatchHelper&) override { return {true, adapter_}; }
  // Empty because the rule carries no condition to show.
  std::string Payload() const override { return ""; }
  constant::RuleType RuleType() const override { return RuleType::Match; }

 private:
  std::string adapter_;
};

// Returns a plain pointer, as there is no payload that could be refused.
std::shared_ptr<MatchRule> NewMatch(std::string adapter);

}  // namespace bk::rules::common
