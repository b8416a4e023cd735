// Two-hop chains: every landing proxy dials through the entry, the entry
// can never fall back to a direct exit, and the landing is offered in the
// profile's manual selectors.
#pragma once

#include "core/config/patch_groups.h"
#include "engine/config/raw_config.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bk::core::config {

struct PatchChainExternal {
  std::string profileId;
  std::string providersPath;
  std::string target;
  std::string targetKind;
  std::vector<Value> proxies;
  std::vector<Value> groups;
  std::vector<std::pair<std::string, Value>> providers;  // as the object lists them
};

struct PatchChainPolicy {
  bool enabled = false;
  std::string entry;
  std::string entryKind;
  std::string landing;
  std::string landingKind;
  PatchChainExternal single;  // the external-* fields of the policy itself
  std::vector<PatchChainExternal> targets;
};

// The patch's "chain-policy" text; absent (empty or null) gives nullopt.
Result<std::optional<PatchChainPolicy>> DecodeChainPolicy(std::string_view raw);

Status patchChainPolicy(::bk::config::RawConfig& raw, const std::optional<PatchChainPolicy>& policy);
Status patchLegacyChainPolicy(::bk::config::RawConfig& raw, const PatchChainPolicy& policy);

std::string uniqueChainGroupNameWithBase(std::map<std::string, std::string>& taken, const std::string& base);
// Only the first count groups of the list are looked at.
bool isRegionSelectGroup(const Value& group, const std::vector<Value>& groups, std::size_t count);
std::size_t exposeChainLanding(std::vector<Value>& groups, std::size_t snapshot, const std::string& landing,
                               const proxyChoiceIndex& idx, const std::set<std::string>& skip, bool strict);
Status hardenChainEntryGroup(::bk::config::RawConfig& raw, const std::string& entry);
Status validateChainEntryGroup(const ::bk::config::RawConfig& raw, const std::string& entry);
// "\A" + the name quoted, backquotes as \x60, + "\z".
std::string exactNameFilter(std::string_view name);

}  // namespace bk::core::config
