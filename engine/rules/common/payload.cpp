/*
 * Cuts a rule line at every comma, trims spaces off the pieces and sorts them into kind, payload,
 * target and parameters. The upper-cased kind picks the layout: some kinds get their payload glued
 * back together, MATCH has a target but no payload, and the rest are read by position.
 */
#include "engine/rules/common/payload.h"

namespace bk::rules::common {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string_view>& items, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out.push_back(',');
    out.append(items[i]);
  }
  return out;
}

bool KeepsCommas(std::string_view tp) {
  return tp == "AND" || tp == "OR" || tp == "NOT" || tp == "SUB-RULE" || tp == "DOMAIN-REGEX" ||
         tp == "PROCESS-NAME-REGEX" || tp == "PROCESS-PATH-REGEX";
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool needs_target) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    items.push_back(
        TrimSpaces(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  RulePayload out;
  out.tp = std::string(items[0]);
  for (auto& c : out.tp) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A line without a comma yields the kind alone; rejecting that is left to the caller.
  if (items.size() < 2) return out;
  if (KeepsCommas(out.tp)) {
    // With a target, "AND,((A,x),(B,y)),P" splits into six pieces: pieces 1 to 4 rejoin as
    // "((A,x),(B,y))" and the last is the target. Spaces beside inner commas are lost.
    if (needs_target) {
      out.target = std::string(items.back());
      out.payload = Join(items, 1, items.size() - 1);
    } else {
      out.payload = Join(items, 1, items.size());
    }
    return out;
  }
  if (out.tp == "MATCH") {
    out.target = std::string(items[1]);
    return out;
  }
  out.payload = std::string(items[1]);
  if (items.size() == 2) return out;
  std::size_t params_from = 2;
  if (needs_target) {
    out.target = std::string(items[2]);
    params_from = 3;
  }
  for (std::size_t i = params_from; i < items.size(); ++i) out.params.emplace_back(items[i]);
  return out;
}

}  // namespace bk::rules::common
