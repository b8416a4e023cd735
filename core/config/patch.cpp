/*
 * Applies the app's patch to a profile and converts the patch record from and to JSON.
 * applyPatchWithReport takes a copy of the installed steps, then works through a fixed order:
 * whole sections first, then groups and nodes, then the rule list. Steps share a PatchContext,
 * whose references point at the caller's record and whose rule list is written back at the very
 * end. The first failing step ends the run with its error.
 */
#include "core/config/patch.h"

#include "core/config/parsed_rule.h"
#include "core/config/patch_steps.h"
#include "core/config/route_exclude.h"

#include <yaml-cpp/yaml.h>

#include <mutex>

namespace bk::core::config {
namespace {

using nlohmann::json;
using structure::Value;

// Guards g_steps, which may be replaced while another thread starts a run.
std::mutex g_steps_mu;
PatchSteps g_steps = DefaultPatchSteps();

// In the typed overloads an absent or null member leaves out untouched, so the default set in
// PatchParams stays; any other type is an error that names the member.
Status Member(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Failf("patch.{}: expected a string", key);
  out = it->get<std::string>();
  return Ok();
}

Status Member(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Failf("patch.{}: expected a bool", key);
  out = it->get<bool>();
  return Ok();
}

Status Member(const json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  // A number with a fraction part, even 5.0, is refused and not rounded.
  if (!it->is_number_integer() && !it->is_number_unsigned()) return Failf("patch.{}: expected an integer", key);
  out = it->get<std::int64_t>();
  return Ok();
}

Status Member(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Failf("patch.{}: expected a list of strings", key);
  // Cleared so that the patch's list replaces what out held. A non-string entry fails midway and
  // leaves out partly filled, so the caller must drop the record on error.
  out.clear();
  for (const auto& e : *it) {
    if (!e.is_string()) return Failf("patch.{}: expected a list of strings", key);
    out.push_back(e.get<std::string>());
  }
  return Ok();
}

// Raw members keep their JSON text; null is kept as "null" (absent).
void RawMember(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  out = it->dump();
}

void PutRaw(json& o, const char* key, const std::string& raw) {
  if (raw.empty()) {
    o[key] = nullptr;
    return;
  }
  // Parsing without exceptions gives a discarded value for text that is not JSON; such text is
  // written as a JSON string so that encoding cannot fail on it.
  json v = json::parse(raw, nullptr, false);
  o[key] = v.is_discarded() ? json(raw) : v;
}

Result<Value> YamlText(std::string_view text) {
  YAML::Node node;
  try {
    // The raw members hold JSON, which the YAML parser reads as flow style, so one loader serves
    // both forms. Its exceptions end here and become a Status error.
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  return structure::FromYaml(node);
}

Status Run(const PatchStep& step, PatchContext& ctx) {
  // Calling an empty std::function would throw, so an unfilled slot counts as success.
  if (!step) return Ok();
  return step(ctx);
}

}  // namespace

bool RawPresent(std::string_view raw) { return !raw.empty() && raw != "null"; }

Result<Value> DecodeRawMember(std::string_view raw) {
  if (!RawPresent(raw)) return Value();
  return YamlText(raw);
}

Result<PatchParams> DecodePatchParams(const json& j) {
  PatchParams p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail("patch: expected an object");
  RawMember(j, "general", p.general);
  RawMember(j, "geox-url", p.geox_url);
  if (auto it = j.find("hosts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("patch.hosts: expected a list");
    for (const auto& h : *it) {
      if (!h.is_object()) return Fail("patch.hosts: expected a list of objects");
      PatchHost host;
      BK_CHECK(Member(h, "key", host.key));
      // The value may have any JSON type and is not checked here; when it is missing it stays
      // null.
      if (auto v = h.find("value"); v != h.end()) host.value = *v;
      p.hosts.push_back(std::move(host));
    }
  }
  BK_CHECK(Member(j, "override-dns", p.override_dns));
  BK_CHECK(Member(j, "dns-node-override", p.dns_node_override));
  RawMember(j, "dns", p.dns);
  RawMember(j, "ntp", p.ntp);
  RawMember(j, "sniffer", p.sniffer);
  RawMember(j, "experimental", p.experimental);
  RawMember(j, "tunnels", p.tunnels);
  BK_CHECK(Member(j, "providers-path", p.providers_path));
  BK_CHECK(Member(j, "node-exclude-filter", p.node_exclude_filter));
  BK_CHECK(Member(j, "health-check-timeout", p.health_check_timeout));
  // An empty object still sets override_rules, with override off and no rules; null or a missing
  // member leaves it unset.
  if (auto it = j.find("override-rules"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("patch.override-rules: expected an object");
    PatchRules r;
    BK_CHECK(Member(*it, "override", r.override));
    BK_CHECK(Member(*it, "rules", r.rules));
    p.override_rules = std::move(r);
  }
  BK_CHECK(Member(j, "prepend-rules", p.prepend_rules));
  BK_CHECK(Member(j, "system-explicit-rules", p.system_explicit_rules));
  BK_CHECK(Member(j, "disabled-groups", p.disabled_groups));
  BK_CHECK(Member(j, "select-global", p.select_global));
  RawMember(j, "nodes", p.nodes);
  BK_CHECK(Member(j, "region-names", p.region_names));
  RawMember(j, "chain-policy", p.chain_policy);
  return p;
}

std::string EncodePatchParams(const PatchParams& p) {
  // ordered_json keeps declaration order at the top; nested objects come
  // from json, whose keys are sorted.
  nlohmann::ordered_json o;
  // Raw text goes through a plain json, whose objects sort their keys, before it is copied into
  // the ordered one. Two texts that differ just in key order therefore encode alike.
  json tmp;
  auto raw = [&](const char* key, const std::string& text) {
    tmp = json::object();
    PutRaw(tmp, key, text);
    o[key] = tmp[key];
  };
  raw("general", p.general);
  raw("geox-url", p.geox_url);
  auto hosts = nlohmann::ordered_json::array();
  for (const auto& h : p.hosts) {
    nlohmann::ordered_json e;
    e["key"] = h.key;
    e["value"] = h.value;
    hosts.push_back(std::move(e));
  }
  // An empty list is written as null, which DecodePatchParams reads back as an empty list.
  o["hosts"] = p.hosts.empty() ? nlohmann::ordered_json(nullptr) : hosts;
  o["override-dns"] = p.override_dns;
  o["dns-node-override"] = p.dns_node_override;
  raw("dns", p.dns);
  raw("ntp", p.ntp);
  raw("sniffer", p.sniffer);
  raw("experimental", p.experimental);
  raw("tunnels", p.tunnels);
  o["providers-path"] = p.providers_path;
  o["node-exclude-filter"] = p.node_exclude_filter;
  o["health-check-timeout"] = p.health_check_timeout;
  if (p.override_rules) {
    nlohmann::ordered_json r;
    r["override"] = p.override_rules->override;
    r["rules"] = p.override_rules->rules;
    o["override-rules"] = std::move(r);
  } else {
    // Null keeps "no override rules" apart from an override with an empty list, which would clear
    // the profile's rules.
    o["override-rules"] = nullptr;
  }
  o["prepend-rules"] = p.prepend_rules;
  o["system-explicit-rules"] = p.system_explicit_rules;
  o["disabled-groups"] = p.disabled_groups;
  o["select-global"] = p.select_global;
  raw("nodes", p.nodes);
  o["region-names"] = p.region_names;
  raw("chain-policy", p.chain_policy);
  return o.dump();
}

void SetPatchSteps(PatchSteps steps) {
  std::lock_guard lk(g_steps_mu);
  g_steps = std::move(steps);
}

PatchSteps GetPatchSteps() {
  // Returns a copy, so the lock is not held while steps run and a step may itself call
  // SetPatchSteps.
  std::lock_guard lk(g_steps_mu);
  return g_steps;
}

Result<PatchOutcome> applyPatchWithReport(engcfg::RawConfig& raw, const PatchParams& patch) {
  // One copy serves the whole run; steps installed meanwhile take effect from the next run.
  const PatchSteps steps = GetPatchSteps();
  const engcfg::RawConfig defaults = engcfg::DefaultRawConfig();
  // The initializer is positional and must follow the field order of PatchContext. The context
  // refers to raw, patch and the local defaults, so no step may keep it after the call.
  PatchContext ctx{raw, patch, defaults, {}, {}, {}, {}, {}};

  // 2: general over the record itself.
  if (RawPresent(patch.general)) {
    auto doc = YamlText(patch.general);
    if (!doc) return Fail(Error::Wrap("patch general", doc.error()));
    if (Status st = engcfg::DecodeRawConfig(*doc, raw); !st) return Fail(Error::Wrap("patch general", st.error()));
    // The text is parsed once more as JSON to see which keys it really names. Without a global-ua
    // of its own the patch resets the field, so the profile's value does not survive.
    json g = json::parse(patch.general, nullptr, false);
    if (g.is_object()) {
      auto ua = g.find("global-ua");
      if (ua == g.end() || ua->is_null()) raw.global_ua = defaults.global_ua;
    }
  }

  restrictProfileServices(raw, defaults);  // 3
  patchTunRouteExclude(raw);               // 4

  // 5: geox-url reset and decoded.
  if (RawPresent(patch.geox_url)) {
    // Reset before decoding, so that a URL the patch leaves out cannot keep the profile's value.
    raw.geox_url = defaults.geox_url;
    auto doc = YamlText(patch.geox_url);
    if (!doc) return Fail(Error::Wrap("patch geox-url", doc.error()));
    if (Status st = engcfg::DecodeSection(*doc, "geox-url", raw.geox_url); !st) {
      return Fail(Error::Wrap("patch geox-url", st.error()));
    }
  }

  // 6: provider paths, also with an empty directory.
  patchProviderPaths(raw.proxy_providers, patch.providers_path, "proxies");
  patchProviderPaths(raw.rule_providers, patch.providers_path, "rules");

  // Must come before the listen check below, which then also covers an address that this step
  // sets.
  BK_CHECK(Run(steps.hosts_and_dns, ctx));  // 7, errors unchanged

  // 8: with LAN access off the DNS server listens on loopback.
  if (!raw.allow_lan) {
    if (steps.dns_listen_loopback) {
      BK_CHECK(steps.dns_listen_loopback(ctx));
    } else if (!raw.dns.listen.empty()) {
      raw.dns.listen = loopbackAddress(raw.dns.listen);
    }
  }

  // 9, 10, 12: sections replaced whole when the patch carries them.
  auto section = [&](const std::string& text, const char* name, auto& target, const auto& def) -> Status {
    // Without the member the profile's own section stays as it is.
    if (!RawPresent(text)) return Ok();
    // Starting from the defaults keeps the profile's fields from mixing with those of the patch.
    target = def;
    auto doc = YamlText(text);
    if (!doc) return Fail(Error::Wrap(std::string("patch ") + name, doc.error()));
    if (Status st = engcfg::DecodeSection(*doc, name, target); !st) {
      return Fail(Error::Wrap(std::string("patch ") + name, st.error()));
    }
    return Ok();
  };
  BK_CHECK(section(patch.ntp, "ntp", raw.ntp, defaults.ntp));
  BK_CHECK(section(patch.sniffer, "sniffer", raw.sniffer, defaults.sniffer));

  // 11: tunnels appended after the profile's.
  if (RawPresent(patch.tunnels)) {
    auto doc = YamlText(patch.tunnels);
    if (!doc) return Fail(Error::Wrap("patch tunnels", doc.error()));
    // Decoded into a list of its own, so the profile's tunnels are kept and a failed decode leaves
    // them unchanged.
    std::vector<engcfg::Tunnel> extra;
    if (Status st = engcfg::DecodeSection(*doc, "tunnels", extra); !st) {
      return Fail(Error::Wrap("patch tunnels", st.error()));
    }
    raw.tunnels.insert(raw.tunnels.end(), extra.begin(), extra.end());
  }

  BK_CHECK(section(patch.experimental, "experimental", raw.experimental, defaults.experimental));

  BK_CHECK(Run(steps.proxy_groups, ctx));  // 13
  // Runs after the group step, so nodes are placed into the groups as that step left them, and
  // before the chain step, which can then see the new nodes.
  BK_CHECK(Run(steps.nodes, ctx));         // 14
  if (Status st = Run(steps.chain_policy, ctx); !st) return Fail(Error::Wrap("patch chain", st.error()));  // 15

  // 16: the rule list.
  ctx.rules = raw.rules;
  // From here on steps work on ctx.rules, while raw.rules still holds the old list. With profile
  // rules [A] and patch rules [B, C], override gives [B, C]; otherwise the result is [B, C, A].
  if (patch.override_rules) {
    if (patch.override_rules->override) {
      ctx.rules = patch.override_rules->rules;
    } else {
      ctx.rules.insert(ctx.rules.begin(), patch.override_rules->rules.begin(), patch.override_rules->rules.end());
    }
  }
  if (!patch.system_explicit_rules.empty()) BK_CHECK(Run(steps.explicit_categories, ctx));  // 17
  // Comes after the override, so these rules stand before both the override rules and the
  // profile's, and step 17 does not see them.
  if (!patch.prepend_rules.empty()) {                                                        // 18
    if (steps.prepend_rules) {
      BK_CHECK(steps.prepend_rules(ctx));
    } else {
      ctx.rules.insert(ctx.rules.begin(), patch.prepend_rules.begin(), patch.prepend_rules.end());
    }
  }
  BK_CHECK(Run(steps.proxies, ctx));  // 19

  // 20: disabled groups; rules that lead to one go on to the next rule.
  ctx.disabled.insert(patch.disabled_groups.begin(), patch.disabled_groups.end());
  if (!ctx.disabled.empty()) {
    // Must run before the loop, as it can add groups that became empty to ctx.disabled, and rules
    // leading to those need the rewrite too.
    BK_CHECK(Run(steps.disable_groups, ctx));
    for (auto& line : ctx.rules) {
      parsedRule r = parseRule(line);
      // hasTarget leaves out SUB-RULE lines and rules with no target, so a sub-rule that shares a
      // disabled group's name is untouched.
      if (r.hasTarget && ctx.disabled.count(r.target)) {
        r.target = "PASS";
        // Just the lines that hit are rewritten, since String() also normalizes spaces and
        // options. With Proxy disabled, "DOMAIN, a.com, Proxy" becomes "DOMAIN,a.com,PASS".
        line = r.String();
      }
    }
  }

  BK_CHECK(Run(steps.retarget_direct, ctx));  // 21
  BK_CHECK(Run(steps.routing_tail, ctx));     // 22
  if (patch.select_global) BK_CHECK(Run(steps.select_global, ctx));  // 23
  // Drops a name that some other step may have set, so the outcome carries none while
  // select-global is off.
  if (!patch.select_global) ctx.global.clear();

  // 24: the engine builds its own GLOBAL group.
  std::erase_if(raw.proxy_groups, [](const engcfg::OptionMap& g) {
    // Done after the group steps, so a GLOBAL group that one of them added goes as well. A group
    // without a string name is kept.
    const Value* name = g.IsMap() ? g.Find("name") : nullptr;
    return name && name->IsString() && name->AsString() == "GLOBAL";
  });

  // Moves the list out, so no step that needs ctx.rules may be added below.
  raw.rules = std::move(ctx.rules);  // 25
  return PatchOutcome{std::move(ctx.global), ctx.report};
}

}  // namespace bk::core::config
