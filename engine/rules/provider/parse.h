// Builds a rule provider from its rule-providers entry.
#pragma once

#include "engine/common/structure/value.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/common/payload.h"
#include "engine/rules/provider/bundle.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bk::rules::provider {

// The decoded form of one entry. BK_STRUCTURE in parse.cpp binds each field to its key, so a new
// field needs a line there as well.
struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  // In seconds.
  int Interval = 0;
  // Passed to the HTTP vehicle; the other types ignore it.
  std::int64_t SizeLimit = 0;
  // For inline providers the complete rule list; for file and http the rules that serve until a
  // load replaces them.
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
};

using BundleMaker = std::function<BundleFile(std::string path_in_bundle)>;

// type "file", "http" or "inline"; paths must be safe paths.
Result<constant::provider::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                                              const structure::Value& mapping,
                                                              const common::ParseRuleFunc& parse,
                                                              const BundleMaker& make_bundle = MakeBundleFile);

}  // namespace bk::rules::provider
