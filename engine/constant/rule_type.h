// The kind of a rule; the connection tracker records its text.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace bk::constant {

// The numbers index the name table in String, so they run from 0 to 35 without gaps. Inserting a
// kind in the middle shifts the later ones, and the table has to shift with them.
enum class RuleType : std::int64_t {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  DomainWildcard = 4,
  GeoSite = 5,
  GeoIP = 6,
  SrcGeoIP = 7,
  IPASN = 8,
  SrcIPASN = 9,
  IPCIDR = 10,
  SrcIPCIDR = 11,
  IPSuffix = 12,
  SrcIPSuffix = 13,
  SrcPort = 14,
  DstPort = 15,
  InPort = 16,
  DSCP = 17,
  InUser = 18,
  InName = 19,
  InType = 20,
  ProcessName = 21,
  ProcessPath = 22,
  ProcessNameRegex = 23,
  ProcessPathRegex = 24,
  ProcessNameWildcard = 25,
  ProcessPathWildcard = 26,
  RematchName = 27,
  RuleSet = 28,
  Network = 29,
  Uid = 30,
  SubRules = 31,
  Match = 32,
  AND = 33,
  OR = 34,
  NOT = 35,
};

// The member name; "Unknown" for any other value.
std::string_view String(RuleType t);

}  // namespace bk::constant

// Parsing of the format spec is inherited from string_view, so width and alignment work on the
// name: "{:>8}" pads GeoIP with three spaces.
template <>
struct fmt::formatter<bk::constant::RuleType> : fmt::formatter<std::string_view> {
  auto format(bk::constant::RuleType v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::constant::String(v), ctx);
  }
};
