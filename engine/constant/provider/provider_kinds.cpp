/*
 * Turns the provider enums into display text and a byte code, and parses behaviours and formats
 * from text. The four String overloads share one bounds-checked table lookup, so every table must
 * list its names in the order of the enum's numbers. The parsers compare exact lower-case words
 * that differ from those display texts, so "Domain" does not parse back.
 */
#include "engine/constant/provider/provider_kinds.h"

#include <array>

namespace bk::constant::provider {

namespace {

template <class E, std::size_t N>
std::string_view Name(const std::array<std::string_view, N>& names, E v) {
  auto i = static_cast<std::int64_t>(v);
  // Checked while still signed: cast to size_t first, -1 would become a huge index.
  if (i < 0 || i >= std::int64_t(N)) return "Unknown";
  return names[std::size_t(i)];
}

}  // namespace

std::string_view String(VehicleType t) {
  static constexpr std::array<std::string_view, 4> kNames = {"File", "HTTP", "Compatible", "Inline"};
  return Name(kNames, t);
}

std::string_view String(ProviderType t) {
  static constexpr std::array<std::string_view, 2> kNames = {"Proxy", "Rule"};
  return Name(kNames, t);
}

std::string_view String(RuleBehavior b) {
  static constexpr std::array<std::string_view, 3> kNames = {"Domain", "IPCIDR", "Classical"};
  return Name(kNames, b);
}

std::string_view String(RuleFormat f) {
  static constexpr std::array<std::string_view, 3> kNames = {"YamlRule", "TextRule", "KrsRule"};
  return Name(kNames, f);
}

std::uint8_t Byte(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::Domain:
    case RuleBehavior::IPCIDR:
    case RuleBehavior::Classical:
      return std::uint8_t(b);
  }
  // Reached by values outside the enumerators; a plain cast would cut 256 to 0, the code of
  // Domain.
  return 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return Failf("unsupported behavior type: {}", text);
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  // An empty text selects YAML instead of failing.
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "krs") return RuleFormat::KrsRule;
  return Failf("unsupported format type: {}", text);
}

}  // namespace bk::constant::provider
