// Shared pieces of the single rule kinds.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/constant/metadata.h"
#include "engine/constant/rule.h"

#include <string>
#include <utility>
#include <vector>

namespace bk::rules::common {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

// "payloadRule error": a malformed payload.
const Error& ErrPayloadRule();

// The kinds that refer to no rule provider.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

struct Params {
  bool src = false;
  bool no_resolve = false;
};
// "src" implies no-resolve; other texts (compared exactly) are ignored.
Params ParseParams(const std::vector<std::string>& params);

// The answer of Match; a miss carries no target, so nothing is copied.
inline std::pair<bool, std::string> Answer(bool ok, const std::string& adapter) {
  if (!ok) return {false, std::string()};
  return {true, adapter};
}

// Asks for resolution unless the rule looks at the source or must not resolve.
inline void MaybeResolve(bool is_src, bool no_resolve, const RuleMatchHelper& helper) {
  if (!is_src && !no_resolve && helper.ResolveIP) helper.ResolveIP();
}

}  // namespace bk::rules::common
