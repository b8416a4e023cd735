// Rule sets shipped in the app's "BundleKRS.7z": written to their
// providers' paths before a profile is applied, and files that no provider
// refers to any more deleted afterwards.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/config/raw_config.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bk::core::config {

// In-archive name (cleaned) -> destinations that want it and lack it.
std::map<std::string, std::vector<std::string>> bundledRuleSetTargets(const ::bk::config::RawConfig& raw);
void preloadBundledRuleSets(const ::bk::config::RawConfig& raw);
// Through "<dest>.bundle.tmp" and a rename (files 0644, directories 0755).
Status writeBundledRuleSet(const std::string& dest, std::string_view bytes);
void reclaimUnreferencedBundledRuleSets(const ::bk::config::RawConfig& raw);

}  // namespace bk::core::config
