/*
 * Maps a rule kind to its name by using the enum's number as an index into a fixed table.
 */
#include "engine/constant/rule_type.h"

#include <array>

namespace bk::constant {

std::string_view String(RuleType t) {
  // Position is meaning here: "Match" stands at index 32 because RuleType::Match is 32. A new kind
  // needs its name at the matching index and a larger array size; a size without a name would
  // yield empty text instead of "Unknown".
  static constexpr std::array<std::string_view, 36> kNames = {
      "Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
      "GeoSite",          "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
      "IPCIDR",           "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
      "DstPort",          "InPort",           "DSCP",                "InUser",              "InName",
      "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
      "ProcessNameWildcard", "ProcessPathWildcard", "RematchName",   "RuleSet",             "Network",
      "Uid",              "SubRules",         "Match",               "AND",                 "OR",
      "NOT",
  };
  auto v = static_cast<std::int64_t>(t);
  if (v < 0 || v >= std::int64_t(kNames.size())) return "Unknown";
  return kNames[std::size_t(v)];
}

}  // namespace bk::constant
