// Merging several profiles into one: every usable proxy once under a
// unique name, the union of the groups with remapped members, rule
// providers, a merged proxy-server DNS policy, fake-IP filter and hosts,
// and the first member's other settings.
#pragma once

#include "engine/common/errors/error.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bk::core {

using JsonValue = nlohmann::ordered_json;

struct MergeMember {
  std::string prefix;
  std::string path;
};

struct MergeProfilesParams {
  std::string output;
  std::vector<MergeMember> members;
  std::optional<nlohmann::json> setup;
};
Result<MergeProfilesParams> decodeMergeProfilesParams(std::string_view json);

struct MergeReport {
  int proxies = 0, duplicates = 0, groups = 0, dropped = 0;
  std::string Json() const;
};

struct MergeInput {
  JsonValue config;  // an object
  std::string prefix;
};

struct MergeResult {
  JsonValue config;
  MergeReport report;
};

// The report JSON, or the reason the merge failed.
boost::asio::awaitable<Result<std::string>> handleMergeProfiles(MergeProfilesParams p);
MergeResult mergeProfileConfigs(const std::vector<MergeInput>& inputs);
boost::asio::awaitable<std::string> commitMergedProfile(std::string yaml, const MergeProfilesParams& p);

std::string sanitizeProxyName(std::string_view name);
std::string allocateProxyName(std::string name, std::unordered_set<std::string>& taken);
bool isGeneratedProxy(const JsonValue& proxy);
std::vector<std::string> remapReferences(const JsonValue& list,
                                         const std::unordered_map<std::string, std::string>& renames,
                                         const std::unordered_set<std::string>& dropped);
std::vector<std::string> unionReferences(const JsonValue& current, const std::vector<std::string>& more);
std::string proxyFingerprint(const JsonValue& proxy);
std::vector<std::string> restoreGroupOrder(const std::vector<std::vector<std::string>>& orders);
std::vector<std::string> orderedKeys(const JsonValue& mapping, const std::vector<std::string>& preferred);
// YAML text with top-level keys in topOrder and nested mappings with
// "name", "type", "server", "port" first, the rest sorted.
Result<std::string> marshalOrderedYaml(const JsonValue& value, const std::vector<std::string>& topOrder);
bool isDomainName(std::string_view s);
// Integral floats below 2^53 in magnitude become integers, in place.
void normalizeJsonNumbers(JsonValue& v);

// Registers "mergeProfiles".
void installMergeHandlers();

}  // namespace bk::core
