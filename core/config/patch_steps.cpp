/*
 * Binds the concrete patch functions to the step slots of the pipeline. Each lambda adapts one
 * slot to the shared PatchContext: it reads the profile and the patch from it and writes rules,
 * groups, the report or the GLOBAL pick back. Errors travel out as the returned Status; steps that
 * cannot fail return Ok. The slots are only filled here, and the pipeline decides when they run.
 */
#include "core/config/patch_steps.h"

#include "core/config/chain_policy.h"
#include "core/config/nodes_patch.h"
#include "core/config/patch_dns.h"
#include "core/config/patch_groups.h"
#include "core/config/patch_rules.h"

namespace bk::core::config {

PatchSteps DefaultPatchSteps() {
  PatchSteps s;
  s.hosts_and_dns = [](PatchContext& ctx) -> Status {
    // Hosts go first because patchDns needs the keys that patchHosts returns.
    auto keys = patchHosts(ctx.raw, ctx.patch.hosts);
    return patchDns(ctx.raw, ctx.patch, ctx.defaults, keys);
  };
  s.proxy_groups = [](PatchContext& ctx) -> Status {
    patchProxyGroups(ctx.raw, ctx.patch);
    return Ok();
  };
  s.nodes = [](PatchContext& ctx) -> Status {
    patchNodes(ctx.raw, DecodePatchNodes(ctx.patch.nodes), ctx.patch.region_names);
    return Ok();
  };
  s.chain_policy = [](PatchContext& ctx) -> Status {
    BK_TRY(auto policy, DecodeChainPolicy(ctx.patch.chain_policy));
    return patchChainPolicy(ctx.raw, policy);
  };
  s.explicit_categories = [](PatchContext& ctx) -> Status {
    ctx.rules = replaceExplicitRuleCategories(ctx.rules, ctx.patch.system_explicit_rules);
    return Ok();
  };
  s.prepend_rules = [](PatchContext& ctx) -> Status {
    // Filtering before the insert matters: prepended lines land ahead of the user's explicit rules
    // and would otherwise match before them.
    auto front = removeGeneratedExplicitRuleCategories(ctx.patch.prepend_rules, ctx.patch.system_explicit_rules);
    ctx.rules.insert(ctx.rules.begin(), front.begin(), front.end());
    return Ok();
  };
  s.proxies = [](PatchContext& ctx) -> Status {
    patchProxies(ctx.raw);
    return Ok();
  };
  s.disable_groups = [](PatchContext& ctx) -> Status {
    // The same disabled set is read again by the retarget and tail steps.
    ctx.raw.proxy_groups = disableGroups(std::move(ctx.raw.proxy_groups), ctx.disabled);
    return Ok();
  };
  s.retarget_direct = [](PatchContext& ctx) -> Status {
    ctx.report.directRulesRetargeted = static_cast<std::int64_t>(retargetDirectRules(ctx.rules, ctx.raw, ctx.disabled));
    return Ok();
  };
  s.routing_tail = [](PatchContext& ctx) -> Status {
    if (tailGuardArmed(ctx.raw, ctx.patch.system_explicit_rules)) {
      ctx.rules = enforceChinaRoutingTail(std::move(ctx.rules), ctx.raw, ctx.disabled);
    }
    return Ok();
  };
  s.select_global = [](PatchContext& ctx) -> Status {
    ctx.global = selectGlobalTarget(ctx.raw.proxy_groups, ctx.rules);
    return Ok();
  };
  return s;
}

}  // namespace bk::core::config
