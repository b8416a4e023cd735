/*
 * Tests the host from metadata.RuleHost() against one stored pattern per rule: whole name, suffix,
 * substring, wildcard or regular expression. The text patterns are lowered once at construction,
 * and Match then compares them with the host as RuleHost() returns it. Each outcome is paired with
 * the rule's adapter name, mostly through Answer. The factories at the end build shared rules, and
 * the regex one is the one that can fail.
 */
#include "engine/rules/common/domain.h"

#include "engine/component/trie/unicode.h"
#include "engine/rules/wildcard/wildcard.h"

namespace bk::rules::common {
namespace {

std::string Lower(std::string_view s) { return component::trie::ToLowerUnicode(s); }

}  // namespace

Domain::Domain(std::string_view domain, std::string adapter) : domain_(Lower(domain)), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> Domain::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(metadata.RuleHost() == domain_, adapter_);
}

DomainSuffix::DomainSuffix(std::string_view suffix, std::string adapter)
    : suffix_(Lower(suffix)), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> DomainSuffix::Match(Metadata& metadata, const RuleMatchHelper&) {
  const std::string_view host = metadata.RuleHost();
  // The bare domain counts too: suffix "example.com" matches host "example.com".
  if (host == suffix_) return {true, adapter_};
  const bool ok = host.size() > suffix_.size() && host.ends_with(suffix_) &&
                  host[host.size() - suffix_.size() - 1] == '.';
  return Answer(ok, adapter_);
}

DomainKeyword::DomainKeyword(std::string_view keyword, std::string adapter)
    : keyword_(Lower(keyword)), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> DomainKeyword::Match(Metadata& metadata, const RuleMatchHelper&) {
  // An empty keyword is found at position 0, so it would match whatever the host is.
  return Answer(metadata.RuleHost().find(keyword_) != std::string::npos, adapter_);
}

DomainWildcard::DomainWildcard(std::string_view pattern, std::string adapter)
    : pattern_(Lower(pattern)), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> DomainWildcard::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(wildcard::Match(pattern_, metadata.RuleHost()), adapter_);
}

std::pair<bool, std::string> DomainRegex::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(regex_->Find(metadata.RuleHost()), adapter_);
}

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string adapter) {
  return std::make_shared<Domain>(domain, std::move(adapter));
}
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string adapter) {
  return std::make_shared<DomainSuffix>(suffix, std::move(adapter));
}
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string adapter) {
  return std::make_shared<DomainKeyword>(keyword, std::move(adapter));
}
std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string adapter) {
  return std::make_shared<DomainWildcard>(pattern, std::move(adapter));
}
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string adapter) {
  // Lowering the text would turn an escape such as \D into \d, so case is left to the compile
  // flag.
  BK_TRY(auto re, Regexp::Compile(regex, true));
  return std::make_shared<DomainRegex>(std::move(re), std::move(adapter));
}

}  // namespace bk::rules::common
