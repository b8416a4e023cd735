/*
 * Matches connections by the name, path or user id of the owning process. Both Match methods run
 * the helper's process lookup before they read the metadata, then compare by exact text, wildcard,
 * regular expression or number range. Patterns and ranges are prepared at construction, so a match
 * only has to prepare the field.
 */
#include "engine/rules/common/process.h"

#include "engine/component/trie/unicode.h"
#include "engine/log/log.h"
#include "engine/rules/common/port.h"
#include "engine/rules/wildcard/wildcard.h"

namespace bk::rules::common {
namespace {

std::string Lower(std::string_view s) { return component::trie::ToLowerUnicode(s); }

bool IsPathType(constant::RuleType t) {
  return t == RuleType::ProcessPath || t == RuleType::ProcessPathRegex || t == RuleType::ProcessPathWildcard;
}

}  // namespace

Process::Process(std::string pattern, std::string adapter, constant::RuleType type, RegexpPtr regexp)
    : pattern_(std::move(pattern)),
      lower_pattern_(Lower(pattern_)),
      adapter_(std::move(adapter)),
      rule_type_(type),
      regexp_(std::move(regexp)) {}

std::pair<bool, std::string> Process::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  // The callback is optional and has to come first, so that anything it fills in is there when the
  // field is read.
  if (helper.FindProcess) helper.FindProcess();
  const std::string& field = IsPathType(rule_type_) ? metadata.ProcessPath : metadata.Process;
  switch (rule_type_) {
    case RuleType::ProcessNameRegex:
    case RuleType::ProcessPathRegex:
      // The field goes in with its case unchanged, because the expression was compiled caseless.
      return Answer(regexp_->Find(field), adapter_);
    case RuleType::ProcessNameWildcard:
    case RuleType::ProcessPathWildcard:
      return Answer(wildcard::Match(lower_pattern_, Lower(field)), adapter_);
    default:
      // ProcessName and ProcessPath need the whole field to be equal, ignoring case.
      return Answer(Lower(field) == lower_pattern_, adapter_);
  }
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string adapter, constant::RuleType type) {
  RegexpPtr re;
  if (type == RuleType::ProcessNameRegex || type == RuleType::ProcessPathRegex) {
    // Compiles the pattern as written: lower-casing it would turn \S into \s and reverse its
    // meaning.
    BK_TRY(re, Regexp::Compile(pattern, true));
  }
  return std::make_shared<Process>(std::string(pattern), std::move(adapter), type, std::move(re));
}

std::pair<bool, std::string> Uid::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  if (helper.FindProcess) helper.FindProcess();
  // Zero counts as an unknown uid, which is logged and does not match.
  if (metadata.Uid != 0) return Answer(uids_.Check(metadata.Uid), adapter_);
  log::Warnln("[UID] could not get uid from {}", metadata.String());
  return {false, ""};
}

Result<std::shared_ptr<Uid>> NewUid(std::string_view payload, std::string adapter) {
  auto ranges = utils::NewUnsignedRanges<std::uint32_t>(payload);
  if (!ranges) return Fail(PayloadRangeError(ranges.error()));
  if (ranges->Empty()) return Fail(ErrPayloadRule());
  return std::make_shared<Uid>(std::move(*ranges), std::string(payload), std::move(adapter));
}

}  // namespace bk::rules::common
