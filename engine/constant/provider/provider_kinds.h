// The kinds of providers and of their content.
#pragma once

#include "engine/common/errors/error.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace bk::constant::provider {

// Where a provider's content comes from.
enum class VehicleType : std::int64_t {
  File = 0,
  HTTP = 1,
  Compatible = 2,
  Inline = 3,
};

enum class ProviderType : std::int64_t {
  Proxy = 0,
  Rule = 1,
};

// What a rule set holds. The numbers are written into rule-set files.
enum class RuleBehavior : std::int64_t {
  Domain = 0,
  IPCIDR = 1,
  Classical = 2,
};

// How a rule set is written.
enum class RuleFormat : std::int64_t {
  YamlRule = 0,
  TextRule = 1,
  KrsRule = 2,
};

// "File", "HTTP", "Compatible", "Inline"; "Unknown" otherwise.
std::string_view String(VehicleType t);
// "Proxy", "Rule"; "Unknown" otherwise.
std::string_view String(ProviderType t);
// "Domain", "IPCIDR", "Classical"; "Unknown" otherwise.
std::string_view String(RuleBehavior b);
// "YamlRule", "TextRule", "KrsRule"; "Unknown" otherwise.
std::string_view String(RuleFormat f);

// The one-byte code in rule-set files: 0, 1, 2, and 255 for any other value.
std::uint8_t Byte(RuleBehavior b);

// Exactly "domain", "ipcidr" or "classical"; else
// "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);
// "" and "yaml", "text", "krs", exactly; else
// "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace bk::constant::provider

#define BK_PROVIDER_KIND_FORMATTER(T)                                                 \
  template <>                                                                         \
  struct fmt::formatter<bk::constant::provider::T> : fmt::formatter<std::string_view> { \
    auto format(bk::constant::provider::T v, format_context& ctx) const {             \
      return fmt::formatter<std::string_view>::format(bk::constant::provider::String(v), ctx); \
    }                                                                                 \
  };
BK_PROVIDER_KIND_FORMATTER(VehicleType)
BK_PROVIDER_KIND_FORMATTER(ProviderType)
BK_PROVIDER_KIND_FORMATTER(RuleBehavior)
BK_PROVIDER_KIND_FORMATTER(RuleFormat)
#undef BK_PROVIDER_KIND_FORMATTER
