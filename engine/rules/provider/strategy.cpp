/*
 * Rule text becomes a matching structure here: RulesParse cuts a file into entries,
 * RulesParseInline takes them from a list, and both call Reset, Insert for each entry and then
 * FinishInsert on the strategy they are given. A bad entry is logged and left out without failing
 * the load, and only accepted entries are counted. Errors are kept for an unusable format or a
 * YAML file whose last line arrives before any list head.
 */
#include "engine/rules/provider/strategy.h"

#include "engine/common/text/quote.h"
#include "engine/log/log.h"
#include "engine/rules/provider/krs.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace bk::rules::provider {

void DomainStrategy::Insert(std::string_view rule) {
  if (rule.find('/') != std::string_view::npos) {
    log::Warnln("skip invalid domain from rule provider: invalid domain {}: slash is not allowed", text::Quote(rule));
    return;
  }
  if (auto st = builder_.Insert(rule); !st) {
    log::Warnln("skip invalid domain from rule provider: {}", st.error().Message());
    return;
  }
  ++count_;
}

// Match reads only the built set, so entries inserted before this call do not match yet.
void DomainStrategy::FinishInsert() { domain_set_ = builder_.Build(); }

bool DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return domain_set_ != nullptr && domain_set_->Has(metadata.RuleHost());
}

void DomainStrategy::Reset() {
  count_ = 0;
  builder_.Reset();
  domain_set_ = nullptr;
}

void IpcidrStrategy::Insert(std::string_view rule) {
  if (auto st = cidr_set_->AddIpCidrForString(rule); !st) {
    log::Warnln("invalid Ipcidr:[{}]", rule);
    return;
  }
  ++count_;
}

void IpcidrStrategy::FinishInsert() { (void)cidr_set_->Merge(); }

bool IpcidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Must come before DstIP is read, since the callback may fill in that field of the same
  // metadata.
  if (helper.ResolveIP) helper.ResolveIP();
  return cidr_set_ != nullptr && cidr_set_->IsContain(metadata.DstIP);
}

void IpcidrStrategy::Reset() {
  count_ = 0;
  // A new set is made instead of emptying the old one, so a pointer handed out by ToIpCidr keeps
  // its contents.
  cidr_set_ = std::make_shared<component::cidr::IpCidrSet>();
}

void ClassicalStrategy::Insert(std::string_view rule) {
  const auto p = common::ParseRulePayload(rule, false);
  // The result starts as a failure. For the three types tested next the parser is not called, so a
  // line such as "RULE-SET,x" ends in the warning.
  Result<constant::RulePtr> r = Fail(fmt::format("unsupported rule type on classical rule-set: {}", p.tp));
  if (p.tp != "MATCH" && p.tp != "RULE-SET" && p.tp != "SUB-RULE") r = parse_(p.tp, p.payload, "", p.params, nullptr);
  if (!r) {
    log::Warnln("parse classical rule [{}] error: {}", rule, r.error().Message());
    return;
  }
  rules_.push_back(std::move(*r));
  ++count_;
}

bool ClassicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // The first hit decides, and the target that a rule returns with it is dropped.
  for (const auto& r : rules_) {
    if (r->Match(metadata, helper).first) return true;
  }
  return false;
}

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

RuleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::IPCIDR:
      return std::make_shared<IpcidrStrategy>();
    case RuleBehavior::Classical:
      return std::make_shared<ClassicalStrategy>(parse);
  }
  // Reached only with a value outside the enum. RulesParse uses its strategy without a null check,
  // so such a value must not get that far.
  return nullptr;
}

namespace {

std::string_view TrimWhite(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// payload or rules of a one-item document; nullopt when it does not parse.
struct Lists {
  std::vector<std::string> payload;
  std::vector<std::string> rules;
};

std::optional<Lists> ParseDoc(const std::string& doc) {
  try {
    const YAML::Node root = YAML::Load(doc);
    // A null root is accepted: it is what a document of comments gives, and it yields two empty
    // lists.
    if (!root.IsMap() && !root.IsNull()) return std::nullopt;
    Lists out;
    for (const char* key : {"payload", "rules"}) {
      const YAML::Node n = root[key];
      if (!n || n.IsNull()) continue;
      if (!n.IsSequence()) return std::nullopt;
      auto& dst = std::string_view(key) == "payload" ? out.payload : out.rules;
      for (const auto& item : n) {
        if (!item.IsScalar() && !item.IsNull()) return std::nullopt;
        // A null item stays in the list as an empty string, so the list still counts as non-empty.
        // RulesParse drops the entry later.
        dst.push_back(item.IsNull() ? std::string() : item.Scalar());
      }
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A plain one-line list item that YAML reads as its own text: "- name".
std::optional<std::string> PlainItem(std::string_view line) {
  std::string_view t = TrimWhite(line);
  if (!t.starts_with("- ")) return std::nullopt;
  t = TrimWhite(t.substr(2));
  if (t.empty()) return std::nullopt;
  // The length check keeps a lone quote from serving as its own closing quote. 'b.com' gives
  // b.com, while a quote inside goes the slow way because YAML writes it doubled.
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    const std::string_view inner = t.substr(1, t.size() - 2);
    if (inner.find('\'') == std::string_view::npos) return std::string(inner);
    return std::nullopt;
  }
  // Characters with meaning to YAML go the slow way.
  static constexpr std::string_view kSpecial = "'\"#:{}[],&*!|>%@`?-\\";
  if (kSpecial.find(t.front()) != std::string_view::npos) return std::nullopt;
  // YAML reads these words as null and not as text, so they must not become entries.
  if (t == "~" || t == "null" || t == "Null" || t == "NULL") return std::nullopt;
  for (char c : t) {
    // For "- b.com # note" the # sends the line to the YAML parser, which cuts off the note and
    // leaves b.com.
    if (c == '#' || c == ':' || c == '\t' || c == '"' || c == '\'' || c == '{' || c == '[' || c == ',') {
      return std::nullopt;
    }
  }
  return std::string(t);
}

}  // namespace

Result<RuleStrategyPtr> RulesParse(std::span<const std::uint8_t> content, RuleStrategyPtr strategy,
                                   RuleFormat format) {
  strategy->Reset();
  if (format == RuleFormat::KrsRule) return RulesKrsParse(content, std::move(strategy));
  if (format != RuleFormat::TextRule && format != RuleFormat::YamlRule) return Fail("invalid format");
  const std::string_view all(reinterpret_cast<const char*>(content.data()), content.size());
  std::string head;
  bool head_found = false;
  std::size_t pos = 0;
  while (pos < all.size()) {
    const std::size_t lf = all.find('\n', pos);
    const bool has_lf = lf != std::string_view::npos;
    // The line feed stays on the line, because the probe and the head below need it to form a
    // two-line document.
    const std::string_view line = all.substr(pos, has_lf ? lf - pos + 1 : std::string_view::npos);
    pos = has_lf ? lf + 1 : all.size();
    const std::string_view trimmed = TrimWhite(line);
    std::string entry;
    if (format == RuleFormat::TextRule) {
      if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) continue;
      entry = std::string(trimmed);
    } else {
      if (trimmed.empty() || trimmed.starts_with("#")) continue;
      if (!head_found) {
        // An empty item is put under the line to see whether it opens a list. "payload:" with its
        // line feed becomes a list of one empty string, so it is the head.
        std::string probe = std::string(line) + "  - ''";
        auto lists = ParseDoc(probe);
        if (lists && (!lists->payload.empty() || !lists->rules.empty())) {
          head_found = true;
          // Kept to be put before later lines, so that each can be parsed as a small document of
          // its own.
          head = std::string(line);
        } else if (!has_lf) {
          // Only a last line without a line feed fails. Other lines before the head are passed
          // over, so "payload: [a.com]" with a line feed ends as an empty set and no error.
          return Fail("file must have a `payload` field");
        }
        continue;
      }
      if (auto plain = PlainItem(line)) {
        entry = std::move(*plain);
      } else {
        auto lists = ParseDoc(head + std::string(line));
        // An item split over several lines does not parse piece by piece, so its lines are skipped
        // and the next item is still read.
        if (!lists) continue;
        if (!lists->payload.empty()) {
          entry = lists->payload.front();
        } else if (!lists->rules.empty()) {
          entry = lists->rules.front();
        }
      }
    }
    // Null items, empty quotes and lines without a list item arrive here as empty strings.
    if (!entry.empty()) strategy->Insert(entry);
  }
  strategy->FinishInsert();
  return strategy;
}

// Cannot fail: entries that are refused are logged, and the rest are served.
RuleStrategyPtr RulesParseInline(const std::vector<std::string>& rules, RuleStrategyPtr strategy) {
  strategy->Reset();
  for (const auto& r : rules) {
    if (!r.empty()) strategy->Insert(r);
  }
  strategy->FinishInsert();
  return strategy;
}

}  // namespace bk::rules::provider
