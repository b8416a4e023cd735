// Rules on the source, destination or listener port.
#pragma once

#include "engine/common/utils/ranges.h"
#include "engine/rules/common/base.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bk::rules::common {

class Port : public Base {
 public:
  Port(std::string adapter, std::string port, constant::RuleType type, utils::IntRanges<std::uint16_t> ranges)
      : adapter_(std::move(adapter)), port_(std::move(port)), rule_type_(type), port_ranges_(std::move(ranges)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType rule_type_;
  utils::IntRanges<std::uint16_t> port_ranges_;
};

// type is SrcPort, DstPort or InPort.
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string adapter, constant::RuleType type);

// "%w, %w" of the payload error and a range parser error.
Error PayloadRangeError(const Error& cause);

}  // namespace bk::rules::common
