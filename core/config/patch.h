// The app's patch over a profile: its record, the fixed order of steps and
// the seam through which the steps built elsewhere are called.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/config/raw_config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bk::core::config {

namespace engcfg = ::bk::config;

struct PatchHost {
  std::string key;
  nlohmann::json value;
};

struct PatchRules {
  bool override = false;
  std::vector<std::string> rules;
};

// "patch" of a setup request. Members holding raw JSON keep their text
// unchanged; such a member is absent when its text is empty or "null".
struct PatchParams {
  std::string general;
  std::string geox_url;
  std::vector<PatchHost> hosts;
  bool override_dns = false;
  bool dns_node_override = false;
  std::string dns;
  std::string ntp;
  std::string sniffer;
  std::string experimental;
  std::string tunnels;
  std::string providers_path;
  std::string node_exclude_filter;
  std::int64_t health_check_timeout = 0;
  std::optional<PatchRules> override_rules;
  std::vector<std::string> prepend_rules;
  std::vector<std::string> system_explicit_rules;
  std::vector<std::string> disabled_groups;
  bool select_global = false;
  std::string nodes;  // raw JSON list of node entries; the node step reads it
  std::vector<std::string> region_names;
  std::string chain_policy;  // raw JSON; the chain step reads it
};

// Refuses members of the wrong JSON type with the member's name.
Result<PatchParams> DecodePatchParams(const nlohmann::json& j);
// Deterministic: members in declaration order, object keys sorted.
std::string EncodePatchParams(const PatchParams& p);
// Present: neither empty nor the text null.
bool RawPresent(std::string_view raw);

struct PatchReport {
  std::int64_t directRulesRetargeted = 0;
};

// What one run of the pipeline carries from step to step.
struct PatchContext {
  engcfg::RawConfig& raw;
  const PatchParams& patch;
  const engcfg::RawConfig& defaults;
  // Host entries that the hosts step hands to the DNS step.
  std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
  // The rule list being assembled (steps 16 to 25).
  std::vector<std::string> rules;
  // Disabled group names (step 20 on).
  std::set<std::string> disabled;
  std::string global;
  PatchReport report;
};

using PatchStep = std::function<Status(PatchContext&)>;

// The steps that other packages provide, one slot per place in the order.
// An empty slot does nothing, except where a default is named.
struct PatchSteps {
  PatchStep hosts_and_dns;           // 7: patchHosts + patchDns; errors unchanged
  PatchStep dns_listen_loopback;     // 8: default: host:port -> 127.0.0.1:port
  PatchStep proxy_groups;            // 13: patchProxyGroups
  PatchStep nodes;                   // 14: patchNodes
  PatchStep chain_policy;            // 15: patchChainPolicy; wrapped "patch chain: "
  PatchStep explicit_categories;     // 17: replaceExplicitRuleCategories on ctx.rules
  // 18: puts the prepend rules in front of ctx.rules; default: as given.
  PatchStep prepend_rules;
  PatchStep proxies;                 // 19: patchProxies
  // 20: disableGroups on raw.proxy_groups, adding emptied groups to
  // ctx.disabled; the PASS rewrite of the rules follows here.
  PatchStep disable_groups;
  PatchStep retarget_direct;         // 21: sets report.directRulesRetargeted
  PatchStep routing_tail;            // 22: tailGuardArmed + enforceChinaRoutingTail
  PatchStep select_global;           // 23: sets ctx.global (only with select-global)
};

void SetPatchSteps(PatchSteps steps);
PatchSteps GetPatchSteps();

struct PatchOutcome {
  std::string global;
  PatchReport report;
};

// Patches raw in place. On error raw may be partly patched.
Result<PatchOutcome> applyPatchWithReport(engcfg::RawConfig& raw, const PatchParams& patch);

// Decodes a raw JSON (or YAML) member into a value; absent gives null.
Result<structure::Value> DecodeRawMember(std::string_view raw);

}  // namespace bk::core::config
