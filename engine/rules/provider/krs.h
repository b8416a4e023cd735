// The binary rule-set file: one Zstandard stream holding "KRS", version 1,
// the behaviour byte, the entry count, reserved extra bytes and the
// serialised domain or address set.
#pragma once

#include "engine/rules/provider/strategy.h"

#include <cstdint>
#include <span>
#include <string>

namespace bk::rules::provider {

// Decompressed files larger than this are refused; settable for tests.
void SetKrsSizeLimit(std::uint64_t bytes);
std::uint64_t KrsSizeLimit();

// Reads a KRS file into strategy (which must have a binary form).
Result<RuleStrategyPtr> RulesKrsParse(std::span<const std::uint8_t> content, RuleStrategyPtr strategy);

// Formats yaml and text: writes content as a KRS file to out. Format krs:
// writes the file's entries to out as text lines.
Status ConvertToKrs(std::span<const std::uint8_t> content, RuleBehavior behavior, RuleFormat format,
                    std::string& out);

// The uncompressed header and payload of a finished strategy.
Result<std::string> KrsPlain(const KrsRuleStrategy& strategy);

}  // namespace bk::rules::provider
