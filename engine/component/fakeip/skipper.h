// Which names never get a fake address (the fake-IP filter).
#pragma once

#include "engine/constant/rule.h"

#include <memory>
#include <string>
#include <vector>

namespace bk::fakeip {

enum class FilterMode { kBlackList = 0, kWhiteList = 1, kRule = 2 };

struct Skipper {
  std::vector<constant::RulePtr> Rules;  // filled in rule mode only
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  FilterMode Mode = FilterMode::kBlackList;

  // True when the name must get its real addresses.
  bool ShouldSkipped(const std::string& host) const;
};

}  // namespace bk::fakeip
