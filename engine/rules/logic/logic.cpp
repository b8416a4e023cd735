/*
 * Builds AND, OR, NOT and SUB-RULE rules from bracketed text and evaluates them. NewLogic pairs up
 * the brackets, keeps the outermost pairs inside the enclosing one and passes the text of each to
 * the parse callback, which may call back into NewLogic for nested logic. AND and OR stop at the
 * first nested rule that settles the answer. For SUB-RULE the single nested rule is a condition,
 * and the adapter names the list of rules that then decides.
 */
#include "engine/rules/logic/logic.h"

#include <algorithm>
#include <utility>

namespace bk::rules::logic {
namespace {

using constant::RuleType;

// Positions of a '(' and of its matching ')'.
struct Range {
  std::size_t start;
  std::size_t end;
};

// Counts the NewLogic calls now active on this thread. Nesting recurses through the parse
// callback, and DepthGuard lowers the count on every return, errors included.
thread_local int t_depth = 0;

struct DepthGuard {
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
};

// Pairs brackets with a stack, so inner pairs are found first; sorting by start then puts an outer
// pair ahead of what it holds. "((A),(B))" gives 1-3, 5-7, 0-8, sorted to 0-8, 1-3, 5-7.
Result<std::vector<Range>> Format(std::string_view payload) {
  std::vector<std::size_t> open;
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return Fail("missing '('");
      ranges.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Fail("format error is missing )");
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

// Keeps the pairs that are the direct items of the payload. The pair around the whole text is
// skipped, and pairs within a kept one belong to that item's own payload, such as a regex group or
// nested logic. This relies on the order from Format: an outer pair must be kept before its inner
// ones are tested. For "((A),(B))" it leaves 1-3 and 5-7.
std::vector<Range> FindSubRuleRange(std::string_view payload, const std::vector<Range>& ranges) {
  std::vector<Range> kept;
  for (const auto& r : ranges) {
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    bool inside = false;
    for (const auto& k : kept) {
      if (k.start < r.start && r.end < k.end) {
        inside = true;
        break;
      }
    }
    if (!inside) kept.push_back(r);
  }
  return kept;
}

Result<RulePtr> PayloadToRule(std::string_view item, const ParseRuleFunc& parse) {
  // Nested items carry no target, so what follows their payload is parameters.
  auto p = common::ParseRulePayload(item, false);
  if (p.tp.empty()) return Failf("[{}] format is error", item);
  if (p.tp == "MATCH" || p.tp == "SUB-RULE") return Failf("unsupported rule type [{}] on logic rule", p.tp);
  return parse(p.tp, p.payload, "", p.params, nullptr);
}

Result<std::vector<RulePtr>> ParsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.empty() || payload.front() != '(' || payload.back() != ')') return Fail("payload format error");
  BK_TRY(auto ranges, Format(payload));
  std::vector<RulePtr> rules;
  for (const auto& r : FindSubRuleRange(payload, ranges)) {
    // Strips the item's own brackets: the pair 1-3 becomes one character from position 2.
    BK_TRY(auto rule, PayloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse));
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

Result<std::shared_ptr<Logic>> NewLogic(RuleType type, std::string_view payload, std::string adapter,
                                        SubRulesPtr sub_rules, const ParseRuleFunc& parse) {
  DepthGuard guard;
  // The guard has already counted this call, so 32 levels pass and the 33rd is refused.
  if (t_depth > kMaxNestingDepth) return Failf("logic rule nested deeper than {} levels", kMaxNestingDepth);
  std::shared_ptr<Logic> l(new Logic());
  l->payload_ = std::string(payload);
  l->adapter_ = std::move(adapter);
  l->rule_type_ = type;
  l->sub_rules_ = std::move(sub_rules);
  if (type == RuleType::SubRules) {
    // The condition comes with only its own brackets, as in "(NETWORK,udp)". Without the added
    // pair these would count as the enclosing ones and be skipped, leaving no rule.
    BK_TRY(l->rules_, ParsePayload("(" + std::string(payload) + ")", parse));
    if (l->rules_.size() != 1) return Fail("Sub-Rule rule must contain one rule");
  } else {
    BK_TRY(l->rules_, ParsePayload(payload, parse));
    if (type == RuleType::NOT && l->rules_.size() != 1) return Fail("not rule must contain one rule");
  }
  return l;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return NewLogic(RuleType::AND, payload, std::move(adapter), nullptr, parse);
}
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return NewLogic(RuleType::OR, payload, std::move(adapter), nullptr, parse);
}
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return NewLogic(RuleType::NOT, payload, std::move(adapter), nullptr, parse);
}
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string adapter, SubRulesPtr sub_rules,
                                          const ParseRuleFunc& parse) {
  return NewLogic(RuleType::SubRules, payload, std::move(adapter), std::move(sub_rules), parse);
}

std::pair<bool, std::string> Logic::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  switch (rule_type_) {
    case RuleType::AND:
      for (const auto& r : rules_) {
        // Only the yes or no of a nested rule is used; the target reported is this rule's own.
        if (!r->Match(metadata, helper).first) return {false, ""};
      }
      return {true, adapter_};
    case RuleType::OR:
      for (const auto& r : rules_) {
        if (r->Match(metadata, helper).first) return {true, adapter_};
      }
      return {false, ""};
    case RuleType::NOT:
      if (!rules_.empty() && !rules_[0]->Match(metadata, helper).first) return {true, adapter_};
      return {false, ""};
    case RuleType::SubRules:
      if (rules_.empty() || !rules_[0]->Match(metadata, helper).first) return {false, ""};
      return MatchSubRules(adapter_, metadata, helper);
    default:
      return {false, ""};
  }
}

std::pair<bool, std::string> Logic::MatchSubRules(const std::string& name, Metadata& metadata,
                                                  const RuleMatchHelper& helper) const {
  // The lock keeps the lists alive for the whole walk. Once their owner has dropped them, the rule
  // matches nothing.
  const auto lists = sub_rules_.lock();
  if (lists == nullptr) return {false, ""};
  const auto it = lists->find(name);
  if (it == lists->end()) return {false, ""};
  for (const auto& rule : it->second) {
    // A nested SUB-RULE is asked for its condition only; its list then
    // decides, and a list that finds nothing ends this walk as well.
    const auto* sub = rule->RuleType() == RuleType::SubRules ? dynamic_cast<const Logic*>(rule.get()) : nullptr;
    std::pair<bool, std::string> outcome;
    if (sub != nullptr) {
      // A condition that fails only skips this entry; the walk goes on with the next rule.
      if (sub->rules_.empty() || !sub->rules_[0]->Match(metadata, helper).first) continue;
      outcome = sub->MatchSubRules(sub->adapter_, metadata, helper);
    } else {
      outcome = rule->Match(metadata, helper);
      if (!outcome.first) continue;
    }
    if (!outcome.first) return {false, ""};
    // Such a target does not settle the outcome, so the following rules get their turn.
    if (outcome.second == "PASS-RULE" || (helper.CheckPassRule && helper.CheckPassRule(outcome.second))) continue;
    return outcome;
  }
  return {false, ""};
}

std::string Logic::Payload() const {
  // The SUB-RULE text is never rewritten, so it needs no call_once.
  if (rule_type_ == RuleType::SubRules) return payload_;
  // Replaces the source text with the formatted one, and call_once keeps concurrent readers from
  // seeing it half done. Nested Payload calls use their own flags. Two rules under AND give
  // "((kind,payload) && (kind,payload))".
  std::call_once(payload_once_, [this] {
    std::string out;
    if (rule_type_ == RuleType::NOT) {
      if (!rules_.empty()) {
        out = fmt::format("(!({},{}))", constant::String(rules_[0]->RuleType()), rules_[0]->Payload());
      }
    } else {
      const char* sep = rule_type_ == RuleType::AND ? " && " : " || ";
      std::string inner;
      for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (i) inner += sep;
        inner += fmt::format("({},{})", constant::String(rules_[i]->RuleType()), rules_[i]->Payload());
      }
      out = "(" + inner + ")";
    }
    payload_ = std::move(out);
  });
  return payload_;
}

// Collects names from the directly held rules in order, keeping duplicates. For SUB-RULE that
// covers the condition, not the rules of the named list.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

}  // namespace bk::rules::logic
