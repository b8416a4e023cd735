/*
 * Edits a raw profile so that traffic for an exit node is dialled through an entry node or group,
 * by way of dialer-proxy. DecodeChainPolicy turns the JSON setting into a policy and
 * patchChainPolicy applies it: two plain nodes of the profile itself go to patchLegacyChainPolicy,
 * while group entries and exits imported from another profile take the longer path. That path
 * imports, settles the entry, links the exits to it, builds a landing group and offers it in the
 * manual selectors. Generated names come from one map of taken names. A failure can leave raw
 * partly edited, so raw must then be discarded.
 */
#include "core/config/chain_policy.h"

#include "core/config/json_value.h"
#include "core/config/nodes_patch.h"
#include "core/config/patch.h"
#include "core/config/route_exclude.h"
#include "engine/common/text/json_escape.h"
#include "engine/common/text/quote.h"

#include <algorithm>
#include <array>
#include <functional>

namespace bk::core::config {
namespace {

namespace engcfg = ::bk::config;
using text::Quote;

// These names are matched as well as created: an imported group already named kLandingBase is
// reused, and the selector named kPreferred gets the landing first.
constexpr const char* kEntryBase = "链式入口";
constexpr const char* kLandingBase = "链式落地";
constexpr const char* kAutoBase = "链式落地-自动选择";
constexpr const char* kPreferred = "默认代理";
constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";
// These keys travel together, because a provider list copied without its filters would let in
// nodes that the source group had kept out.
constexpr std::array<const char*, 7> kMemberSourceKeys{"use", "filter", "exclude-filter", "exclude-type",
                                                       "include-all", "include-all-proxies", "include-all-providers"};

// Lets ListOf return a reference even where there is no list. The reference otherwise leads into
// m, so callers that go on to change the group copy the list first.
const Value::List kNone;
const Value::List& ListOf(const Value& m, std::string_view key) {
  const Value* v = Member(m, key);
  return v && v->IsList() ? v->AsList() : kNone;
}

// True when the group draws members from providers or from the whole profile. Filters alone do not
// count, as they only narrow such a source.
bool MemberSourced(const Value& g) {
  if (!ListOf(g, "use").empty()) return true;
  return TrueMember(g, "include-all") || TrueMember(g, "include-all-proxies") ||
         TrueMember(g, "include-all-providers");
}

void CopyMemberSource(const Value& from, Value& to) {
  for (const char* k : kMemberSourceKeys) {
    // Keys absent from the source leave the target's own value in place.
    if (const Value* v = Member(from, k)) to.Set(k, *v);
  }
}

// Names adapter types that would let traffic out without going through a chain node. The
// comparison ignores case.
bool DirectCapable(const Value& proxy) {
  std::string t = LowerAscii(ScalarText(Member(proxy, "type")));
  return t == "direct" || t == "pass" || t == "compatible";
}

// Gives the first match, or -1. Callers hold indices and not pointers, because appending a group
// can move the whole vector.
int GroupIndex(const std::vector<Value>& groups, std::string_view name) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (TextMember(groups[i], "name") == name) return static_cast<int>(i);
  }
  return -1;
}

// Nameless groups are left out, and on a repeated name the later index wins. Indices stay valid
// while groups are only edited or appended.
std::map<std::string, std::size_t> GroupMap(const std::vector<Value>& groups) {
  std::map<std::string, std::size_t> m;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::string n = TextMember(groups[i], "name");
    if (!n.empty()) m[n] = i;
  }
  return m;
}

// Splits on '|', trims and lower-cases: "Direct| Pass" gives {direct, pass}. An empty text gives
// one empty part, which matches none of the types looked for.
std::set<std::string> PipeParts(const Value& g, const char* key) {
  std::set<std::string> out;
  std::string s = TextMember(g, key);
  std::size_t start = 0;
  while (start <= s.size()) {
    auto bar = s.find('|', start);
    if (bar == std::string::npos) bar = s.size();
    out.insert(LowerAscii(TrimSpace(std::string_view(s).substr(start, bar - start))));
    start = bar + 1;
  }
  return out;
}

Value MakeGroup(std::initializer_list<std::pair<const char*, Value>> items) { return Value::MakeMap(items); }

// Appends one override expression to a provider, keeping the others.
Status AppendOverrideExpr(Value& provider, const std::string& name, const std::string& expr) {
  // Works on a copy that is written back at the end, so a provider with an ill-typed override is
  // reported and left unchanged. The new expression goes behind the existing ones.
  Value override(Value::Map{});
  if (const Value* o = Member(provider, "override")) {
    if (!o->IsMap()) return Failf("provider {} override must be a mapping", Quote(name));
    override = *o;
  }
  Value::List list;
  if (const Value* e = override.Find("override-expr")) {
    if (!e->IsList()) return Failf("provider {} override-expr must be a list", Quote(name));
    list = e->AsList();
  }
  list.push_back(Value(expr));
  override.Set("override-expr", Value(std::move(list)));
  provider.Set("override", std::move(override));
  return Ok();
}

// Keys that are absent or of the wrong type leave the field at its default, so completeness has to
// be checked by the user of the result.
PatchChainExternal DecodeExternal(const nlohmann::ordered_json& j) {
  PatchChainExternal e;
  auto text = [&](const char* k, std::string& dst) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) dst = it->get<std::string>();
  };
  text("external-profile-id", e.profileId);
  text("external-providers-path", e.providersPath);
  text("external-target", e.target);
  text("external-target-kind", e.targetKind);
  auto values = [&](const char* k, std::vector<Value>& dst) {
    if (auto it = j.find(k); it != j.end() && it->is_array()) {
      // Goes through text because the input is ordered_json and JsonToValue is given a plain json.
      for (const auto& x : *it) dst.push_back(JsonToValue(nlohmann::json::parse(x.dump())));
    }
  };
  values("external-proxies", e.proxies);
  values("external-groups", e.groups);
  if (auto it = j.find("external-providers"); it != j.end() && it->is_object()) {
    for (auto p = it->begin(); p != it->end(); ++p) {
      e.providers.emplace_back(p.key(), JsonToValue(nlohmann::json::parse(p.value().dump())));
    }
  }
  return e;
}

}  // namespace

// Builds a pattern that matches the whole name and nothing longer: "HK" becomes \AHK\z, so "HK 2"
// does not match. A backtick is spelled \x60, which matches the same character without a literal
// backtick in the filter.
std::string exactNameFilter(std::string_view name) {
  std::string q = QuoteRegexp(name);
  std::string out = "\\A";
  for (char c : q) {
    if (c == '`') {
      out += "\\x60";
    } else {
      out.push_back(c);
    }
  }
  return out + "\\z";
}

Result<std::optional<PatchChainPolicy>> DecodeChainPolicy(std::string_view raw) {
  // No setting at all is a valid result, an empty optional; only text that is present but not a
  // JSON object is an error.
  if (!RawPresent(raw)) return std::optional<PatchChainPolicy>();
  auto j = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("chain-policy: expected an object");
  PatchChainPolicy p;
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) p.enabled = it->get<bool>();
  auto text = [&](const char* k, std::string& dst) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) dst = it->get<std::string>();
  };
  text("entry", p.entry);
  text("entry-kind", p.entryKind);
  text("landing", p.landing);
  text("landing-kind", p.landingKind);
  // The external keys may stand at the top level or in the external-targets list. Both are
  // decoded, and patchChainPolicy prefers the list.
  p.single = DecodeExternal(j);
  if (auto it = j.find("external-targets"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_object()) p.targets.push_back(DecodeExternal(t));
    }
  }
  return std::optional<PatchChainPolicy>(std::move(p));
}

// Tries "base", then "base 2", "base 3" and so on, and claims the result in taken, so two calls in
// a row cannot return the same name. taken must already hold the profile's names.
std::string uniqueChainGroupNameWithBase(std::map<std::string, std::string>& taken, const std::string& base) {
  std::string name = base;
  for (int i = 2; taken.count(name); ++i) name = base + " " + std::to_string(i);
  taken[name] = "group";
  return name;
}

// Recognises a pair such as "HK" and "HK-自动选择", where the second is a url-test group and the first
// lists it. Only the first count groups are searched, so groups appended by the patch do not take
// part.
bool isRegionSelectGroup(const Value& group, const std::vector<Value>& groups, std::size_t count) {
  const std::string name = TextMember(group, "name");
  if (name.empty()) return false;
  const std::string sibling = name + "-自动选择";
  for (std::size_t i = 0; i < count && i < groups.size(); ++i) {
    if (TextMember(groups[i], "name") != sibling) continue;
    if (TextMember(groups[i], "type") != "url-test") return false;
    auto members = TextList(group, "proxies");
    return std::find(members.begin(), members.end(), sibling) != members.end();
  }
  return false;
}

// Adds the landing group to the manual selectors among the first snapshot groups and returns how
// many were changed. Groups in skip and region selectors are passed over; strict further limits
// the choice to groups the index says carry traffic choices. Later groups are imported or
// generated and must not be altered. Zero means nothing was changed, so the caller can repeat the
// call with strict off.
std::size_t exposeChainLanding(std::vector<Value>& groups, std::size_t snapshot, const std::string& landing,
                               const proxyChoiceIndex& idx, const std::set<std::string>& skip, bool strict) {
  std::vector<std::size_t> cands;
  for (std::size_t i = 0; i < snapshot && i < groups.size(); ++i) {
    const Value& g = groups[i];
    if (TextMember(g, "type") != "select") continue;
    if (skip.count(TextMember(g, "name"))) continue;
    if (isRegionSelectGroup(g, groups, snapshot)) continue;
    // The index is asked by the group's address, so the vector must not have grown since it was
    // built.
    if (strict && !idx.carries(&g)) continue;
    cands.push_back(i);
  }
  if (cands.empty()) return 0;
  // Exactly one selector gets the landing in front: the one named kPreferred, or else the first
  // candidate. The others get it at the end, which leaves the order of their present choices
  // alone.
  std::size_t preferred = cands[0];
  for (auto i : cands) {
    if (TextMember(groups[i], "name") == kPreferred) {
      preferred = i;
      break;
    }
  }
  for (auto i : cands) {
    Value::List list = ListOf(groups[i], "proxies");
    if (i == preferred) {
      list.insert(list.begin(), Value(landing));
    } else {
      list.push_back(Value(landing));
    }
    groups[i].Set("proxies", Value(std::move(list)));
  }
  return cands.size();
}

// Walks from the entry group through its nested groups and changes each so that it rejects traffic
// when it has no member, instead of letting it out directly. It must run before
// validateChainEntryGroup, which demands these settings. Groups are edited in place and none are
// added, so the indices in map and the reference g stay valid through the recursion.
Status hardenChainEntryGroup(engcfg::RawConfig& raw, const std::string& entry) {
  const auto map = GroupMap(raw.proxy_groups);
  std::set<std::string> visited;
  std::function<Status(const std::string&)> visit = [&](const std::string& name) -> Status {
    // A group reached twice is done once. This also ends the walk on a cycle, which is left for
    // the validation to refuse.
    if (!visited.insert(name).second) return Ok();
    auto it = map.find(name);
    if (it == map.end()) return Failf("entry group {} is unavailable", Quote(name));
    Value& g = raw.proxy_groups[it->second];
    g.Set("empty-fallback", Value("REJECT"));
    floorHealthCheckParams(g, 60, 100, 5000);
    if (!ListOf(g, "use").empty()) {
      std::string ex = TextMember(g, "exclude-type");
      // Only the types not yet excluded are added, whatever their case: "ss|pass" becomes
      // "ss|pass|Direct|Compatible", and an empty value becomes "Direct|Compatible|Pass".
      auto parts = PipeParts(g, "exclude-type");
      for (const char* w : {"Direct", "Compatible", "Pass"}) {
        if (parts.count(LowerAscii(w))) continue;
        ex += (ex.empty() ? "" : "|") + std::string(w);
      }
      g.Set("exclude-type", Value(ex));
    }
    for (const auto& m : TextList(g, "proxies")) {
      if (map.count(m)) BK_CHECK(visit(m));
    }
    return Ok();
  };
  return visit(entry);
}

// Refuses an entry group through which traffic could get out without the chosen entry. It is a
// depth-first walk over nested groups: progress holds the path being followed and finished the
// groups already passed. Meeting a name in progress is therefore a cycle, while a group shared by
// two parents is checked once and accepted.
Status validateChainEntryGroup(const engcfg::RawConfig& raw, const std::string& entry) {
  const auto map = GroupMap(raw.proxy_groups);
  std::set<std::string> finished, progress;
  std::function<Status(const std::string&)> visit = [&](const std::string& name) -> Status {
    if (finished.count(name)) return Ok();
    const std::string q = Quote(name);
    if (progress.count(name)) return Failf("entry group {} contains a cycle", q);
    auto it = map.find(name);
    if (it == map.end()) return Failf("entry group {} is unavailable", q);
    const Value& g = raw.proxy_groups[it->second];
    progress.insert(name);
    // Such a group takes in whatever the profile holds, including the exits that dial through it,
    // so its members cannot be checked here.
    if (TrueMember(g, "include-all") || TrueMember(g, "include-all-proxies") || TrueMember(g, "include-all-providers")) {
      return Failf("entry group {} dynamically includes proxies and cannot guarantee chain safety", q);
    }
    const bool use = !ListOf(g, "use").empty();
    const Value* proxies = Member(g, "proxies");
    const bool listed = proxies && proxies->IsList() && !proxies->AsList().empty();
    // These are the groups that can turn out empty at run time: fed by a provider, listing
    // nothing, or filtered. They must name a rejecting fallback.
    if (use || !listed || !TextMember(g, "exclude-filter").empty() || !TextMember(g, "filter").empty()) {
      std::string fb = TextMember(g, "empty-fallback");
      if (fb != "REJECT" && fb != "REJECT-DROP") {
        return Failf("entry group {} needs a reject empty-fallback to avoid direct bypass", q);
      }
    }
    if (use) {
      auto parts = PipeParts(g, "exclude-type");
      if (!parts.count("direct") || !parts.count("compatible") || !parts.count("pass")) {
        return Failf("entry group {} uses a provider without excluding direct-capable adapters", q);
      }
    }
    if (proxies && !proxies->IsNull()) {
      if (!proxies->IsList()) return Failf("entry group {} has an unsupported proxy list", q);
      for (const auto& m : proxies->AsList()) {
        if (!m.IsString()) return Failf("entry group {} has an unsupported member", q);
        const std::string& n = m.AsString();
        // These built-in names are refused outright, while the two rejecting ones below are
        // accepted, since they send nothing out.
        if (n == "PASS" || n == "DIRECT" || n == "COMPATIBLE") {
          return Failf("entry group {} can bypass the selected chain entry via {}", q, n);
        }
        if (n == "REJECT" || n == "REJECT-DROP") continue;
        // A harmless name can hide a direct adapter, so the type of every proxy with that name is
        // checked.
        for (const auto& p : raw.proxies) {
          if (TextMember(p, "name") == n && DirectCapable(p)) {
            return Failf("entry group {} contains direct-capable adapter {}", q, Quote(n));
          }
        }
        if (map.count(n)) BK_CHECK(visit(n));
      }
    }
    if (const Value* u = Member(g, "use"); u && u->IsList()) {
      for (const auto& e : u->AsList()) {
        if (!e.IsString() || !raw.proxy_providers.count(e.AsString())) {
          return Failf("entry group {} references unavailable provider", q);
        }
      }
    }
    // The name leaves the path only after all its members have passed, which is what sets a shared
    // group apart from a cycle.
    progress.erase(name);
    finished.insert(name);
    return Ok();
  };
  return visit(entry);
}

// Chains two nodes named in the profile or delivered by its providers. An exit in the proxies list
// gets dialer-proxy and nothing more. An exit known only to a provider needs an override
// expression and a visible group to select it by.
Status patchLegacyChainPolicy(engcfg::RawConfig& raw, const PatchChainPolicy& policy) {
  if (!policy.enabled) return Ok();
  std::string entry = policy.entry;
  const std::string landing = policy.landing;
  if (TrimSpace(entry).empty() || TrimSpace(landing).empty()) {
    return Fail("choose both an entry and an exit before enabling the chain");
  }
  if (entry == landing) return Fail("chain entry and exit must be different nodes");
  // Filled with built-ins, proxies, groups and providers before the first generated name, since
  // all of them share one name space here.
  std::map<std::string, std::string> taken;
  for (const auto& b : builtinTargets()) {
    taken[b] = "builtin";
    if (entry == b || landing == b) return Failf("{} is not a chain node", Quote(b));
  }
  bool entryFound = false;
  int landingProxy = -1;
  for (std::size_t i = 0; i < raw.proxies.size(); ++i) {
    std::string n = TextMember(raw.proxies[i], "name");
    taken[n] = "proxy";
    if (n == entry) entryFound = true;
    if (n == landing) landingProxy = static_cast<int>(i);
  }
  for (const auto& g : raw.proxy_groups) {
    std::string n = TextMember(g, "name");
    taken[n] = "group";
    if (n == entry || n == landing) return Failf("{} is a group, not a chain node", Quote(n));
  }
  for (const auto& [n, p] : raw.proxy_providers) taken[n] = "provider";
  // A node not listed here can still come from a provider, whose contents are not known yet.
  // Without providers that hope is gone, so it is an error.
  if ((!entryFound || landingProxy < 0) && raw.proxy_providers.empty()) {
    return Failf("entry {} or exit {} not found in this profile", Quote(entry), Quote(landing));
  }
  const std::size_t snapshot = raw.proxy_groups.size();
  if (!entryFound) {
    std::string name = uniqueChainGroupNameWithBase(taken, kEntryBase);
    // dialer-proxy needs a name that exists in the profile, so a hidden group stands in for the
    // provider's node. Its filter matches just that name, and it rejects traffic if the node
    // disappears.
    raw.proxy_groups.push_back(MakeGroup({{"name", Value(name)},
                                          {"type", Value("select")},
                                          {"include-all-providers", Value(true)},
                                          {"filter", Value(exactNameFilter(entry))},
                                          {"empty-fallback", Value("REJECT")},
                                          {"hidden", Value(true)}}));
    entry = name;
  }
  if (landingProxy >= 0) {
    raw.proxies[static_cast<std::size_t>(landingProxy)].Set("dialer-proxy", Value(entry));
    return Ok();
  }
  // The result looks like (select(.name == "JP") | .dialer-proxy) = "HK". JSONString quotes both
  // names, so a quote mark within a name cannot end the literal early.
  const std::string expr =
      "(select(.name == " + text::JSONString(landing) + ") | .dialer-proxy) = " + text::JSONString(entry);
  // Which provider delivers the exit is unknown, so each gets the expression; the select leaves
  // nodes of other names alone.
  for (auto& [n, p] : raw.proxy_providers) BK_CHECK(AppendOverrideExpr(p, n, expr));
  std::string sel = uniqueChainGroupNameWithBase(taken, kLandingBase);
  raw.proxy_groups.push_back(MakeGroup({{"name", Value(sel)},
                                        {"type", Value("select")},
                                        {"include-all-providers", Value(true)},
                                        {"filter", Value(exactNameFilter(landing))},
                                        {"empty-fallback", Value("REJECT")},
                                        {"hidden", Value(false)}}));
  // Built after the last append, because the index is queried by group address.
  auto idx = newProxyChoiceIndex(raw, raw.proxy_groups);
  if (exposeChainLanding(raw.proxy_groups, snapshot, sel, idx, {}, true) == 0) {
    exposeChainLanding(raw.proxy_groups, snapshot, sel, idx, {}, false);
  }
  return Ok();
}

// The order of the steps matters. External items are imported first, so that the exit can be found
// by name. The entry gets its final name before any dialer-proxy refers to it. The landing groups
// are appended before the choice index is built, and the exposure comes last. An absent or
// disabled policy changes nothing.
Status patchChainPolicy(engcfg::RawConfig& raw, const std::optional<PatchChainPolicy>& policyOpt) {
  if (!policyOpt || !policyOpt->enabled) return Ok();
  const PatchChainPolicy& policy = *policyOpt;
  std::string entry = TrimSpace(policy.entry);
  std::string landing = TrimSpace(policy.landing);
  const std::string entryKind = policy.entryKind.empty() ? "proxy" : policy.entryKind;
  std::string landingKind = policy.landingKind.empty() ? "proxy" : policy.landingKind;
  // Only the first external target is used. The top-level form counts when it carries a profile
  // id.
  const PatchChainExternal* target = nullptr;
  if (!policy.targets.empty()) {
    target = &policy.targets.front();
  } else if (!policy.single.profileId.empty()) {
    target = &policy.single;
  }
  if (!target && entryKind == "proxy" && landingKind == "proxy") return patchLegacyChainPolicy(raw, policy);
  if (entry.empty() || landing.empty()) return Fail("choose both an entry and an exit before enabling the chain");
  // With an external target the landing is replaced by that target's name further down, so equal
  // names are refused only without one.
  if (!target && entry == landing && entryKind == landingKind) {
    return Fail("chain entry and exit must be different nodes");
  }
  for (const auto& b : builtinTargets()) {
    if (entry == b || landing == b) return Failf("{} is not a chain node", Quote(b));
  }
  // Taken before anything is appended: groups below this index belong to the profile itself, and
  // only those are offered the landing.
  const std::size_t snapshot = raw.proxy_groups.size();
  // Also recorded before the import, so a generated entry group draws on the profile's own
  // providers and not on the imported ones.
  std::vector<std::string> ownProviders;
  for (const auto& [n, p] : raw.proxy_providers) ownProviders.push_back(n);

  std::map<std::string, std::string> taken;
  std::vector<std::string> importedProxies;
  std::vector<std::string> importedProviders;
  if (target) {
    if (target->target.empty() || (target->targetKind != "proxy" && target->targetKind != "group")) {
      return Fail("external exit selection is incomplete");
    }
    for (const auto& p : raw.proxies) {
      std::string n = TextMember(p, "name");
      if (!n.empty()) taken[n] = "proxy";
    }
    for (const auto& g : raw.proxy_groups) taken[TextMember(g, "name")] = "group";
    for (const auto& [n, p] : raw.proxy_providers) taken[n] = "provider";
    for (const auto& p : target->proxies) {
      std::string n = TextMember(p, "name");
      // Each accepted name goes into taken at once, so this catches a clash with the profile and a
      // repeat within the import alike. Nothing is renamed, because groups refer to their members
      // by name.
      if (n.empty() || taken.count(n)) {
        return Failf("external proxy name {} is empty or conflicts with the active profile", Quote(n));
      }
      taken[n] = "proxy";
      raw.proxies.push_back(p);
      importedProxies.push_back(n);
    }
    for (const auto& g : target->groups) {
      std::string n = TextMember(g, "name");
      if (n.empty() || taken.count(n)) {
        return Failf("external group name {} is empty or conflicts with the active profile", Quote(n));
      }
      taken[n] = "group";
      raw.proxy_groups.push_back(g);
    }
    // A separate map lets patchProviderPaths rewrite the file locations under the target's own
    // path without changing the policy, which is const.
    std::map<std::string, engcfg::OptionMap> providers;
    for (const auto& [n, p] : target->providers) providers[n] = p;
    patchProviderPaths(providers, target->providersPath, "proxies");
    for (const auto& [n, p0] : target->providers) {
      if (n.empty() || taken.count(n)) {
        return Failf("external provider name {} is empty or conflicts with the active profile", Quote(n));
      }
      taken[n] = "provider";
      raw.proxy_providers[n] = providers[n];
      importedProviders.push_back(n);
    }
    landing = target->target;
    landingKind = target->targetKind;
  }

  // The entry.
  bool found = false;
  if (entryKind == "proxy") {
    for (const auto& p : raw.proxies) {
      if (TextMember(p, "name") != entry) continue;
      if (DirectCapable(p)) return Failf("entry {} is a direct-capable adapter", Quote(entry));
      found = true;
    }
  } else if (entryKind == "group") {
    found = GroupIndex(raw.proxy_groups, entry) >= 0;
  }
  // An entry that only a provider knows is wrapped in a hidden group, as in the legacy path. The
  // direct-capable types are excluded here, as the node's type cannot be checked beforehand.
  if (!found && entryKind == "proxy" && !ownProviders.empty() && target) {
    Value::List use;
    for (const auto& n : ownProviders) use.push_back(Value(n));
    std::string name = uniqueChainGroupNameWithBase(taken, kEntryBase);
    raw.proxy_groups.push_back(MakeGroup({{"name", Value(name)},
                                          {"type", Value("select")},
                                          {"use", Value(std::move(use))},
                                          {"filter", Value(exactNameFilter(entry))},
                                          {"exclude-type", Value("Direct|Compatible|Pass")},
                                          {"empty-fallback", Value("REJECT")},
                                          {"hidden", Value(true)}}));
    entry = name;
    found = true;
  }
  if (!found) {
    return Failf("entry {} is not a directly verifiable node or group in the active profile", Quote(entry));
  }
  if (entryKind == "group") {
    // Hardening comes first because the validation tests the very settings it writes. What can
    // still fail are cycles, dynamic includes, direct-capable members and unavailable providers.
    BK_CHECK(hardenChainEntryGroup(raw, entry));
    BK_CHECK(validateChainEntryGroup(raw, entry));
    // The whole tree was given 60, 100 and 5000; the entry group itself now gets 180 and 200 for
    // the first two.
    floorHealthCheckParams(raw.proxy_groups[static_cast<std::size_t>(GroupIndex(raw.proxy_groups, entry))], 180, 200,
                           5000);
  }

  // Two plain nodes have gone the legacy way, so what arrives here without a target has a group as
  // its entry or its exit.
  if (!target) {
    if (landingKind == "group") return Fail("strategy-group exits must be supplied as an isolated runtime overlay");
    if (landingKind != "proxy") return Failf("unsupported exit type {}", Quote(landingKind));
    for (auto& p : raw.proxies) {
      if (TextMember(p, "name") == landing) {
        p.Set("dialer-proxy", Value(entry));
        return Ok();
      }
    }
    if (raw.proxy_providers.empty()) return Failf("exit {} not found in this profile", Quote(landing));
    const std::string expr =
        "(select(.name == " + text::JSONString(landing) + ") | .dialer-proxy) = " + text::JSONString(entry);
    // Reached only if no listed proxy has the exit's name, so the node is expected from one of the
    // providers and each gets the expression.
    for (auto& [n, p] : raw.proxy_providers) BK_CHECK(AppendOverrideExpr(p, n, expr));
    return Ok();
  }

  // 19: the exit.
  if (landingKind == "proxy") {
    bool hit = false;
    for (auto& p : raw.proxies) {
      if (TextMember(p, "name") == landing) {
        p.Set("dialer-proxy", Value(entry));
        hit = true;
      }
    }
    if (!hit) return Failf("external exit {} was not imported", Quote(landing));
  } else {
    int gi = GroupIndex(raw.proxy_groups, landing);
    if (gi < 0) return Failf("external exit group {} was not imported", Quote(landing));
    // Without an imported proxy or provider, nothing behind the group would be dialled through the
    // entry.
    if (importedProxies.empty() && importedProviders.empty()) {
      return Failf("external exit group {} has no usable proxy members", Quote(landing));
    }
    floorHealthCheckParams(raw.proxy_groups[static_cast<std::size_t>(gi)], 180, 200, 5000);
  }
  // 20: every imported proxy dials through the entry.
  for (auto& p : raw.proxies) {
    if (std::find(importedProxies.begin(), importedProxies.end(), TextMember(p, "name")) != importedProxies.end()) {
      p.Set("dialer-proxy", Value(entry));
    }
  }
  // 21: imported providers get one plain dialer assignment.
  for (const auto& n : importedProviders) {
    Value& prov = raw.proxy_providers[n];
    Value override(Value::Map{});
    if (const Value* o = Member(prov, "override")) {
      if (!o->IsMap()) return Fail("provider override must be a mapping");
      override = *o;
    }
    Value::List exprs;
    if (const Value* e = override.Find("override-expr")) {
      if (!e->IsList()) return Fail("provider override-expr must be a list");
      for (const auto& x : e->AsList()) {
        // An old plain assignment, such as .dialer-proxy = "JP", is dropped and replaced by the
        // one added below. Any other expression mentioning the field could undo the chain in ways
        // not worked out here, so it is an error. Unrelated expressions are kept in order.
        if (x.IsString() && x.AsString().find(".dialer-proxy") != std::string::npos) {
          std::string t = TrimSpace(x.AsString());
          if (t.size() >= 15 && t.starts_with(".dialer-proxy =")) continue;
          return Fail("provider chain override expression is too complex to safely replace");
        }
        exprs.push_back(x);
      }
    }
    exprs.push_back(Value(".dialer-proxy = " + text::JSONString(entry)));
    override.Set("override-expr", Value(std::move(exprs)));
    prov.Set("override", std::move(override));
  }

  // 22: landing groups.
  const std::string extTarget = landing;
  // What the landing selector will offer. By default that is the exit itself, which is right for a
  // plain node and for a group with no members or source of its own.
  Value::List exits{Value(extTarget)};
  bool withG = false;
  if (landingKind == "group") {
    const std::size_t gi = static_cast<std::size_t>(GroupIndex(raw.proxy_groups, extTarget));
    Value::List members = ListOf(raw.proxy_groups[gi], "proxies");
    // h is the group whose provider and filter keys the generated groups copy, and mi is the only
    // member if that is a group. Both are indices, since groups are appended below.
    int h = -1, mi = -1;
    bool singleGroup = false;
    withG = true;
    if (members.size() == 1) {
      exits = members;
      if (MemberSourced(raw.proxy_groups[gi])) h = static_cast<int>(gi);
      if (members[0].IsString()) {
        int m = GroupIndex(raw.proxy_groups, members[0].AsString());
        if (m >= 0) {
          mi = m;
          // A lone nested group is opened up: it stays the first choice, followed by its own
          // members. With one member "Auto" listing A and B, exits becomes [Auto, A, B].
          singleGroup = true;
          const auto& mm = ListOf(raw.proxy_groups[static_cast<std::size_t>(m)], "proxies");
          exits.insert(exits.end(), mm.begin(), mm.end());
          if (MemberSourced(raw.proxy_groups[static_cast<std::size_t>(m)])) h = m;
        }
      }
    } else if (members.empty()) {
      // Without listed members the providers are the whole content, so the choices come from the
      // copied source alone. Lacking that too, the group is offered as a single item.
      if (MemberSourced(raw.proxy_groups[gi])) {
        exits.clear();
        h = static_cast<int>(gi);
      } else {
        withG = false;
      }
    } else {
      exits = members;
      if (MemberSourced(raw.proxy_groups[gi])) h = static_cast<int>(gi);
    }
    if (withG) {
      // Adds a url-test group over the exits and puts it first: members [A, B] lead to [auto, A,
      // B]. It is left out for a lone nested group, which already stands in front, and where there
      // is just one fixed exit.
      if (!singleGroup && (exits.size() > 1 || h >= 0)) {
        std::string url = TextMember(raw.proxy_groups[gi], "url");
        Value autoGroup = MakeGroup({{"name", Value(uniqueChainGroupNameWithBase(taken, kAutoBase))},
                                     {"type", Value("url-test")},
                                     {"interval", Value(180)},
                                     {"tolerance", Value(200)},
                                     {"timeout", Value(5000)},
                                     {"hidden", Value(true)},
                                     {"empty-fallback", Value("REJECT")}});
        if (!exits.empty()) autoGroup.Set("proxies", Value(exits));
        autoGroup.Set("url", Value(url.empty() ? std::string(kDefaultTestUrl) : url));
        if (h >= 0) CopyMemberSource(raw.proxy_groups[static_cast<std::size_t>(h)], autoGroup);
        exits.insert(exits.begin(), *autoGroup.Find("name"));
        raw.proxy_groups.push_back(std::move(autoGroup));
      }
      // The import already bears the landing name, so that group is turned into the selector in
      // place. Its own source keys remain; those of a lone nested group are copied over them.
      if (extTarget == kLandingBase) {
        Value& g = raw.proxy_groups[gi];
        g.Set("type", Value("select"));
        g.Set("proxies", Value(exits));
        g.Set("empty-fallback", Value("REJECT"));
        EraseMember(g, "url");
        if (singleGroup && MemberSourced(raw.proxy_groups[static_cast<std::size_t>(mi)])) {
          Value m = raw.proxy_groups[static_cast<std::size_t>(mi)];
          CopyMemberSource(m, g);
        }
        landing = kLandingBase;
      } else {
        // The imported group is hidden so that the user sees one landing selector and not two with
        // the same content.
        raw.proxy_groups[gi].Set("hidden", Value(true));
        Value sel = MakeGroup({{"name", Value(uniqueChainGroupNameWithBase(taken, kLandingBase))},
                               {"type", Value("select")},
                               {"proxies", Value(exits)},
                               {"empty-fallback", Value("REJECT")}});
        if (h >= 0) CopyMemberSource(raw.proxy_groups[static_cast<std::size_t>(h)], sel);
        // The name is read before the move below, which empties sel.
        landing = sel.Find("name")->AsString();
        raw.proxy_groups.push_back(std::move(sel));
      }
    }
  }
  // Covers a plain exit node, and a group that is offered whole.
  if (!withG) {
    Value sel = MakeGroup({{"name", Value(uniqueChainGroupNameWithBase(taken, kLandingBase))},
                           {"type", Value("select")},
                           {"proxies", Value(exits)},
                           {"empty-fallback", Value("REJECT")}});
    landing = sel.Find("name")->AsString();
    raw.proxy_groups.push_back(std::move(sel));
  }

  // 23: exposure in the profile's manual selectors.
  std::set<std::string> tree;
  if (entryKind == "group") {
    const auto map = GroupMap(raw.proxy_groups);
    std::vector<std::string> work{entry};
    tree.insert(entry);
    while (!work.empty()) {
      std::string n = work.back();
      work.pop_back();
      auto it = map.find(n);
      if (it == map.end()) continue;
      for (const auto& m : TextList(raw.proxy_groups[it->second], "proxies")) {
        // insert reports whether the name is new, so a group nested in several places is queued
        // once and the loop ends.
        if (map.count(m) && tree.insert(m).second) work.push_back(m);
      }
    }
  }
  // No group may be appended from here on, as the index is queried by the address of each group.
  auto idx = newProxyChoiceIndex(raw, raw.proxy_groups);
  // The loose attempt runs only if the strict one changed nothing, so no selector gets the landing
  // twice. Unlike in the legacy path, finding no selector at all is an error.
  if (exposeChainLanding(raw.proxy_groups, snapshot, landing, idx, tree, true) == 0 &&
      exposeChainLanding(raw.proxy_groups, snapshot, landing, idx, tree, false) == 0) {
    return Fail("the active profile has no manual selector to expose the chain");
  }
  return Ok();
}

}  // namespace bk::core::config
