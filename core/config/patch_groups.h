// The pipeline's view of proxy groups: whether a group leads to a real
// proxy or to a direct exit, and the group edits of a setup.
#pragma once

#include "core/config/patch.h"
#include "engine/config/raw_config.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bk::core::config {

using structure::Value;

// DIRECT, REJECT, REJECT-DROP, COMPATIBLE, PASS, in this order.
const std::vector<std::string>& builtinTargets();
bool isBuiltinTarget(std::string_view name);

// Loose reads of option maps as profiles write them.
const Value* Member(const Value& m, std::string_view key);
// The text under key, or empty when absent or not text.
std::string TextMember(const Value& m, std::string_view key);
// A scalar in its text form ("type: 1" reads as "1"); empty for null.
std::string ScalarText(const Value* v);
bool TrueMember(const Value& m, std::string_view key);
void EraseMember(Value& m, std::string_view key);
// The texts of a list member; other elements and other kinds are skipped.
std::vector<std::string> TextList(const Value& m, std::string_view key);
std::string LowerAscii(std::string_view s);
std::string TrimSpace(std::string_view s);

// "use" is a non-empty list or an include-all flag is true.
bool usesProviders(const Value& group);

class proxyChoiceIndex {
 public:
  std::map<std::string, std::string> proxyTypes;
  std::map<std::string, const Value*> groups;

  // Both cut cycles through the path of groups being descended into.
  bool carries(const Value* group, std::set<std::string>& path) const;
  bool carriesDirect(const Value* group, std::set<std::string>& path) const;
  bool carries(const Value* group) const {
    std::set<std::string> path;
    return carries(group, path);
  }
  bool carriesDirect(const Value* group) const {
    std::set<std::string> path;
    return carriesDirect(group, path);
  }
  const Value* group(std::string_view name) const;
};

// The group entries are referenced, not copied: the index must not outlive
// the list, and edits to the list itself are not seen.
proxyChoiceIndex newProxyChoiceIndex(const ::bk::config::RawConfig& raw, const std::vector<Value>& groups);

void patchProxyGroups(::bk::config::RawConfig& raw, const PatchParams& patch);
void mergeExcludeTypes(Value& group, const std::vector<std::string>& types);
// Adds every group emptied by the removal to disabled.
std::vector<Value> disableGroups(std::vector<Value> groups, std::set<std::string>& disabled);
void floorHealthCheckParams(Value& group, std::int64_t interval, std::int64_t tolerance, std::int64_t timeout);

}  // namespace bk::core::config
