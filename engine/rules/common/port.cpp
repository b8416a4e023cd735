/*
 * Matches one of a connection's three ports against ranges parsed once, when the rule is built.
 */
#include "engine/rules/common/port.h"

namespace bk::rules::common {

// The message carries both texts, but the error wrapped as the cause is ErrPayloadRule.
Error PayloadRangeError(const Error& cause) {
  return Error::WithCause(fmt::format("{}, {}", ErrPayloadRule().Message(), cause.Message()), ErrPayloadRule());
}

std::pair<bool, std::string> Port::Match(Metadata& metadata, const RuleMatchHelper&) {
  std::uint16_t p = metadata.DstPort;
  // The destination port stands unless the type is SrcPort or InPort.
  if (rule_type_ == RuleType::SrcPort) p = metadata.SrcPort;
  if (rule_type_ == RuleType::InPort) p = metadata.InPort;
  return Answer(port_ranges_.Check(p), adapter_);
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string adapter, constant::RuleType type) {
  auto ranges = utils::NewUnsignedRanges<std::uint16_t>(port);
  if (!ranges) return Fail(PayloadRangeError(ranges.error()));
  // Text that parses but yields no range is refused too.
  if (ranges->Empty()) return Fail(ErrPayloadRule());
  return std::make_shared<Port>(std::move(adapter), std::string(port), type, std::move(*ranges));
}

}  // namespace bk::rules::common
