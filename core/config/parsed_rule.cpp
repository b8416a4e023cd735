/*
 * Splits a rule line into type, payload, target and options, and joins the parts again. parseRule
 * works inwards from both ends: trailing options first, then the type before the first comma, then
 * the target after the last one. String() writes a normal form, so spacing and option order may
 * differ from the line read.
 */
#include "core/config/parsed_rule.h"

#include <array>

namespace bk::core::config {
namespace {

constexpr std::array<std::string_view, 7> kIpRuleTypes = {"GEOIP",   "IP-ASN",    "SRC-IP-ASN", "IP-CIDR",
                                                          "IP-CIDR6", "IP-SUFFIX", "RULE-SET"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsIpRuleType(std::string_view t) {
  for (auto k : kIpRuleTypes) {
    if (k == t) return true;
  }
  return false;
}

}  // namespace

parsedRule parseRule(std::string_view line) {
  parsedRule r;
  std::string_view s = Trim(line);
  // The options may stand in either order, so the loop strips them until neither matches; 11 and 4
  // are the lengths of the suffixes with their comma.
  while (true) {
    if (EndsWith(s, ",no-resolve")) {
      r.noResolve = true;
      s = Trim(s.substr(0, s.size() - 11));
    } else if (EndsWith(s, ",src")) {
      r.src = true;
      s = Trim(s.substr(0, s.size() - 4));
    } else {
      break;
    }
  }
  auto comma = s.find(',');
  if (comma == std::string_view::npos) {
    r.ruleType = std::string(s);
    return r;
  }
  r.ruleType = std::string(Trim(s.substr(0, comma)));
  std::string_view rest = Trim(s.substr(comma + 1));
  // MATCH has no payload, so all that follows the comma is the target, even when that is empty.
  if (r.ruleType == "MATCH") {
    r.target = std::string(rest);
    r.hasTarget = true;
    return r;
  }
  auto last = rest.rfind(',');
  // With a single part left it counts as payload: "GEOIP,CN" gets payload CN and hasTarget stays
  // false.
  if (last == std::string_view::npos) {
    r.payload = std::string(rest);
    return r;
  }
  r.payload = std::string(Trim(rest.substr(0, last)));
  std::string target(Trim(rest.substr(last + 1)));
  // hasTarget stays false here, so callers that rewrite targets leave the name of a sub-rule
  // alone.
  if (r.ruleType == "SUB-RULE") {
    r.subRuleTarget = std::move(target);
  } else {
    r.target = std::move(target);
    r.hasTarget = true;
  }
  return r;
}

std::string parsedRule::String() const {
  if (ruleType == "MATCH") return target.empty() ? "MATCH" : "MATCH," + target;
  std::string out = ruleType;
  if (!payload.empty()) out += "," + payload;
  const std::string& t = ruleType == "SUB-RULE" ? subRuleTarget : target;
  if (!t.empty()) out += "," + t;
  if (IsIpRuleType(ruleType)) {
    if (src) out += ",src";
    if (noResolve) out += ",no-resolve";
  }
  return out;
}

}  // namespace bk::core::config
