// Rules on the destination host name (the sniffed host when there is one).
#pragma once

#include "engine/rules/common/base.h"
#include "engine/rules/common/regexp.h"

#include <memory>
#include <string>
#include <string_view>

namespace bk::rules::common {

// Matches when the whole host equals the stored name; a subdomain of it does not match.
class Domain : public Base {
 public:
  Domain(std::string_view domain, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // Returns the lowered text, which may differ from the spelling passed to the constructor.
  std::string Payload() const override { return domain_; }
  // The method has the same name as the type it returns. Lookup before "::" ignores functions, so
  // RuleType::Domain still finds the type, and the return type is qualified to keep the two apart.
  constant::RuleType RuleType() const override { return RuleType::Domain; }

 private:
  std::string domain_;
  std::string adapter_;
};

// Matches the domain itself and names below it, and cuts at a label boundary, so a host that
// merely ends in the same letters is refused.
class DomainSuffix : public Base {
 public:
  DomainSuffix(std::string_view suffix, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

// Matches the keyword anywhere in the host without regard to labels: "ads" matches
// "ads.example.com" and also "roads.example.com".
class DomainKeyword : public Base {
 public:
  DomainKeyword(std::string_view keyword, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return RuleType::DomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

// Keeps the pattern as lowered text and hands it to wildcard::Match on each call; no compiled form
// is held, and construction does not check the pattern.
class DomainWildcard : public Base {
 public:
  DomainWildcard(std::string_view pattern, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return RuleType::DomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

class DomainRegex : public Base {
 public:
  // Match and Payload dereference the pointer without a test, so it must not be null.
  // NewDomainRegex gets here only with a successfully compiled expression.
  DomainRegex(RegexpPtr regex, std::string adapter) : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // The text comes from the compiled expression, as no separate copy is stored.
  std::string Payload() const override { return regex_->String(); }
  constant::RuleType RuleType() const override { return RuleType::DomainRegex; }

 private:
  RegexpPtr regex_;
  std::string adapter_;
};

// This factory and the next three return a plain pointer instead of a Result, because they accept
// the text without validating it.
std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string adapter);
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string adapter);
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string adapter);
std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string adapter);
// Compiled case-insensitively; the compile error is returned as it is.
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string adapter);

}  // namespace bk::rules::common
