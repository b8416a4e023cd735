// The user's own nodes added to a profile: free names, optional dialers
// without loops, and placement into groups and regions.
#pragma once

#include "engine/config/raw_config.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bk::core::config {

struct PatchNode {
  structure::Value proxy;
  std::string dialer;
  std::vector<std::string> groups;
  std::string beside;
  bool regions = false;
  bool landing = false;
};

// The patch's "nodes" text (a JSON list); entries of the wrong shape are
// skipped, as the step never fails.
std::vector<PatchNode> DecodePatchNodes(std::string_view raw);

void patchNodes(::bk::config::RawConfig& raw, const std::vector<PatchNode>& nodes,
                const std::vector<std::string>& regionNames);
// Filter parts run with match limits; a part that hits one or does not
// compile matches nothing.
bool matchesGroupFilter(const structure::Value& group, std::string_view name);
std::set<std::string> dialerReach(const std::string& start, const std::map<std::string, const structure::Value*>& groups,
                                  const std::map<std::string, std::string>& dialers);
std::string uniqueProxyName(const std::string& wanted, std::set<std::string>& taken);
// The text quoted so that a regular expression matches it literally.
std::string QuoteRegexp(std::string_view s);

}  // namespace bk::core::config
