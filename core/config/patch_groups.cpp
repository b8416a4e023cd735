/*
 * Classifies proxy groups and rewrites them as loosely typed option maps. The small readers at the
 * top turn a missing key or a wrong kind into an empty answer, and the rest of the code leans on
 * that. An index built from the raw config maps names to proxy types and to group entries, and
 * recursive walks over it tell whether a group can end at a real proxy or at a direct exit. The
 * patching functions change groups in place, except the removal of disabled groups, which works on
 * its own copy of the list.
 */
#include "core/config/patch_groups.h"

#include "engine/rules/common/regexp.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace bk::core::config {

const std::vector<std::string>& builtinTargets() {
  static const std::vector<std::string> k{"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS"};
  return k;
}

bool isBuiltinTarget(std::string_view name) {
  const auto& b = builtinTargets();
  return std::find(b.begin(), b.end(), name) != b.end();
}

// Yields null both for a missing key and for a value that is not a map, so callers need a single
// null test. The pointer refers into m and must not be used once that entry is erased or replaced.
const Value* Member(const Value& m, std::string_view key) { return m.IsMap() ? m.Find(key) : nullptr; }

std::string TextMember(const Value& m, std::string_view key) {
  const Value* v = Member(m, key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// Null pointers, lists and maps come out empty too, so the result of Member or Find can be passed
// in unchecked.
std::string ScalarText(const Value* v) {
  if (!v || v->IsNull() || v->IsList() || v->IsMap()) return "";
  return v->Text();
}

// Needs a real boolean: the text "true" or the number 1 reads as false.
bool TrueMember(const Value& m, std::string_view key) {
  const Value* v = Member(m, key);
  return v && v->kind() == Value::Kind::kBool && v->AsBool();
}

// Removes every entry with this key, should the map hold duplicates; entries whose key is not a
// string are left alone.
void EraseMember(Value& m, std::string_view key) {
  if (!m.IsMap()) return;
  std::erase_if(m.AsMap(), [&](const structure::MapEntry& e) { return e.key.IsString() && e.key.AsString() == key; });
}

std::vector<std::string> TextList(const Value& m, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = Member(m, key);
  if (!v || !v->IsList()) return out;
  for (const auto& e : v->AsList()) {
    if (e.IsString()) out.push_back(e.AsString());
  }
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  // For " a b ", b is 1 and e is 3, so three characters are kept and the inner space survives.
  return std::string(s.substr(b, e - b + 1));
}

bool usesProviders(const Value& group) {
  const Value* use = Member(group, "use");
  if (use && use->IsList() && !use->AsList().empty()) return true;
  return TrueMember(group, "include-all") || TrueMember(group, "include-all-proxies") ||
         TrueMember(group, "include-all-providers");
}

namespace {

// Static storage lets ProxiesOf return a reference even when a group has no list.
const Value::List kEmptyList;

const Value::List& ProxiesOf(const Value& group) {
  const Value* p = Member(group, "proxies");
  return p && p->IsList() ? p->AsList() : kEmptyList;
}

// Expects lower-case input, which is how proxyTypes stores the types.
bool DirectLikeType(const std::string& t) { return t == "direct" || t == "pass" || t == "compatible"; }

}  // namespace

const Value* proxyChoiceIndex::group(std::string_view name) const {
  auto it = groups.find(std::string(name));
  return it == groups.end() ? nullptr : it->second;
}

// Depth-first search that stops at the first member able to reach a real proxy. Provider-fed
// groups count at once, without a look at what the providers hold. A member name is tried as
// builtin, then group, then proxy, so a group hides a proxy of the same name.
bool proxyChoiceIndex::carries(const Value* g, std::set<std::string>& path) const {
  if (!g || g->IsNull()) return false;
  if (usesProviders(*g)) return true;
  for (const auto& m : ProxiesOf(*g)) {
    if (!m.IsString()) continue;
    const std::string& name = m.AsString();
    if (name.empty() || isBuiltinTarget(name)) continue;
    if (const Value* sub = group(name)) {
      // A name already on the path closes a cycle and can add nothing new. With A: [B] and B: [A]
      // the walk therefore ends with false.
      if (path.count(name)) continue;
      path.insert(name);
      bool yes = carries(sub, path);
      // Taking the name off again limits path to the current branch, so a sibling branch may still
      // enter the same group.
      path.erase(name);
      if (yes) return true;
      continue;
    }
    auto p = proxyTypes.find(name);
    if (p != proxyTypes.end()) {
      // A proxy without a type is stored with empty text, which is not direct-like, so it counts
      // as a real proxy.
      if (DirectLikeType(p->second)) continue;
      return true;
    }
    return true;  // unknown names are taken to be real proxies
  }
  return false;
}

// Stricter than carries: a proxy counts only when its type is exactly direct, and an unknown name
// does not count. Both checks can hold for one group, for example DIRECT next to a provider list.
bool proxyChoiceIndex::carriesDirect(const Value* g, std::set<std::string>& path) const {
  if (!g || g->IsNull()) return false;
  const auto& members = ProxiesOf(*g);
  for (const auto& m : members) {
    if (!m.IsString()) continue;
    const std::string& name = m.AsString();
    if (name.empty() || name == "PASS" || name == "REJECT" || name == "REJECT-DROP") continue;
    if (name == "DIRECT" || name == "COMPATIBLE") return true;
    if (const Value* sub = group(name)) {
      if (path.count(name)) continue;
      path.insert(name);
      bool yes = carriesDirect(sub, path);
      path.erase(name);
      if (yes) return true;
      continue;
    }
    auto p = proxyTypes.find(name);
    if (p != proxyTypes.end() && p->second == "direct") return true;
  }
  // A proxies value that is missing or not a list also arrives here as empty.
  if (members.empty() && !usesProviders(*g)) {
    // An empty group falls back to a direct exit unless told to reject.
    std::string fb = TextMember(*g, "empty-fallback");
    return fb != "REJECT" && fb != "REJECT-DROP";
  }
  return false;
}

// Entries without a text name are skipped, and for duplicate names the last one wins. Types are
// lower-cased here so that later comparisons can be exact.
proxyChoiceIndex newProxyChoiceIndex(const ::bk::config::RawConfig& raw, const std::vector<Value>& groups) {
  proxyChoiceIndex idx;
  for (const auto& p : raw.proxies) {
    std::string name = TextMember(p, "name");
    if (name.empty()) continue;
    idx.proxyTypes[name] = LowerAscii(ScalarText(Member(p, "type")));
  }
  for (const auto& g : groups) {
    std::string name = TextMember(g, "name");
    if (name.empty()) continue;
    idx.groups[name] = &g;
  }
  return idx;
}

namespace {

// Joins with the regex alternation sign, so the result matches whatever either filter matches:
// Info and Expire become Info|Expire. Each call appends, even if the filter is already there.
void ExtendExcludeFilter(Value& m, const std::string& filter) {
  std::string old = TextMember(m, "exclude-filter");
  m.Set("exclude-filter", old.empty() ? filter : old + "|" + filter);
}

}  // namespace

// Edits raw in place. Pass 1 depends on the settings, while passes 2 and 3 run for every setup and
// see the groups as pass 1 left them.
void patchProxyGroups(::bk::config::RawConfig& raw, const PatchParams& patch) {
  const std::string& filter = patch.node_exclude_filter;
  // At exactly 5000 nothing is written, and groups that lack a timeout stay without one.
  const bool timeout = patch.health_check_timeout != 5000;
  // Pass 1: the app's exclusion filter and health-check timeout.
  if (!raw.proxy_groups.empty() && (!filter.empty() || timeout)) {
    rules::common::RegexpPtr re;
    if (!filter.empty()) {
      auto c = rules::common::Regexp::Compile(filter, false);
      if (c) re = *c;  // a broken filter is dropped quietly
    }
    // Builtin targets and group names are exempt, so the filter strips nodes and not references to
    // groups. All names are collected first because a group may refer to one listed later.
    std::set<std::string> protectedNames(builtinTargets().begin(), builtinTargets().end());
    for (const auto& g : raw.proxy_groups) {
      std::string n = TextMember(g, "name");
      if (!n.empty()) protectedNames.insert(n);
    }
    // A node can sit in several groups; the cache runs the regex once per name. The lambda
    // dereferences re, so it may only be called where re is set.
    std::unordered_map<std::string, bool> cache;
    auto matches = [&](const std::string& name) {
      auto it = cache.find(name);
      if (it != cache.end()) return it->second;
      bool hit = re->Find(name);  // a limit hit counts as no match
      cache.emplace(name, hit);
      return hit;
    };
    for (auto& g : raw.proxy_groups) {
      if (!g.IsMap()) continue;
      const Value* use = g.Find("use");
      // Provider nodes do not appear in the proxies list, so for them the filter is handed on as
      // an option of the group.
      if (re && use && !use->IsNull()) ExtendExcludeFilter(g, filter);
      const Value* proxies = g.Find("proxies");
      if (re && proxies && proxies->IsList()) {
        Value::List kept;
        for (const auto& m : proxies->AsList()) {
          if (m.IsString() && !protectedNames.count(m.AsString()) && matches(m.AsString())) continue;
          kept.push_back(m);
        }
        // Looked up afresh because the Set inside ExtendExcludeFilter can add an entry to the map
        // after the first lookup.
        use = g.Find("use");
        bool noUse = !use || use->IsNull() || (use->IsList() && use->AsList().empty());
        // Without this, a group left with no members and no use would count as a direct exit in
        // carriesDirect.
        if (kept.empty() && noUse) kept.push_back(Value("REJECT"));
        g.Set("proxies", Value(std::move(kept)));
      }
      if (timeout) {
        const Value* t = g.Find("timeout");
        // A timeout the group already carries wins, even one of another kind.
        if (!t || t->IsNull()) g.Set("timeout", Value(patch.health_check_timeout));
      }
    }
    if (re) {
      for (auto& [name, p] : raw.proxy_providers) {
        if (p.IsMap()) ExtendExcludeFilter(p, filter);
      }
    }
  }
  // Pass 2: tolerance as an integer.
  for (auto& g : raw.proxy_groups) {
    const Value* t = Member(g, "tolerance");
    if (!t) continue;
    if (t->kind() == Value::Kind::kFloat) {
      // trunc cuts toward zero, so 99.9 becomes 99.
      g.Set("tolerance", Value(static_cast<std::int64_t>(std::trunc(t->AsFloat()))));
    } else if (t->IsString()) {
      std::string s = TrimSpace(t->AsString());
      // Reads quoted text as if it were unquoted: "150 " becomes the integer 150. Text that
      // resolves to another kind, such as "1.5", stays untouched.
      Value v = structure::ResolvePlainScalar(s);
      if (!s.empty() && (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint)) g.Set("tolerance", v);
    }
  }
  // Pass 3: provider-fed groups reject when empty; automatic groups never
  // pick a direct-like member.
  for (auto& g : raw.proxy_groups) {
    if (!g.IsMap()) continue;
    const bool providers = usesProviders(g);
    if (providers) {
      const Value* fb = g.Find("empty-fallback");
      if (!fb || !fb->IsString() || TrimSpace(fb->AsString()).empty()) g.Set("empty-fallback", Value("REJECT"));
    }
    std::string type = LowerAscii(TrimSpace(ScalarText(g.Find("type"))));
    if (type != "url-test" && type != "fallback" && type != "load-balance") continue;
    bool direct = false, compatible = false;
    for (const auto& m : ProxiesOf(g)) {
      if (!m.IsString()) continue;
      if (m.AsString() == "DIRECT") direct = true;
      if (m.AsString() == "COMPATIBLE") compatible = true;
    }
    std::vector<std::string> add;
    // Listing DIRECT adds just Direct, while a provider-fed group gets all three types because its
    // nodes cannot be inspected here.
    if (direct || providers) add.push_back("Direct");
    if (compatible || providers) add.push_back("Compatible");
    if (providers) add.push_back("Pass");
    if (!add.empty()) mergeExcludeTypes(g, add);
  }
}

// Existing types keep their order and spelling, and new ones are appended unless already present
// in any letter case. "Vmess|direct" with Direct, Compatible and Pass gives
// "Vmess|direct|Compatible|Pass".
void mergeExcludeTypes(Value& group, const std::vector<std::string>& types) {
  std::string cur = TextMember(group, "exclude-type");
  std::vector<std::string> kept;
  std::set<std::string> seen;
  std::size_t start = 0;
  // The bound includes cur.size() so that the last part is handled too; start then moves past the
  // end and the loop stops. Empty parts are dropped.
  while (start <= cur.size()) {
    auto bar = cur.find('|', start);
    if (bar == std::string::npos) bar = cur.size();
    std::string part = TrimSpace(std::string_view(cur).substr(start, bar - start));
    if (!part.empty() && seen.insert(LowerAscii(part)).second) kept.push_back(part);
    start = bar + 1;
  }
  for (const auto& t : types) {
    if (seen.insert(LowerAscii(t)).second) kept.push_back(t);
  }
  std::string out;
  for (const auto& k : kept) out += (out.empty() ? "" : "|") + k;
  group.Set("exclude-type", Value(out));
}

// Repeats until a pass disables nothing more, since a group emptied late in the list may be a
// member of an earlier one. Each repeat needs a newly disabled name and disabled groups are
// skipped, so the loop ends.
std::vector<Value> disableGroups(std::vector<Value> groups, std::set<std::string>& disabled) {
  bool again = true;
  while (again) {
    again = false;
    for (auto& g : groups) {
      const Value* n = Member(g, "name");
      if (!n || !n->IsString() || disabled.count(n->AsString())) continue;
      const Value* p = g.Find("proxies");
      // A group that was empty from the start is not disabled; only losing the last member here
      // does that.
      if (!p || !p->IsList() || p->AsList().empty()) continue;
      Value::List kept;
      for (const auto& m : p->AsList()) {
        if (m.IsString() && disabled.count(m.AsString())) continue;
        kept.push_back(m);
      }
      if (kept.size() == p->AsList().size()) continue;
      const bool empty = kept.empty();
      // Copied before Set, because n points into the map that is about to change.
      std::string name = n->AsString();
      g.Set("proxies", Value(std::move(kept)));
      if (empty && !usesProviders(g)) {
        disabled.insert(name);
        again = true;
      }
    }
  }
  std::erase_if(groups, [&](const Value& g) {
    const Value* n = Member(g, "name");
    return n && n->IsString() && disabled.count(n->AsString());
  });
  return groups;
}

// Raises values below the minimum and never lowers any. An absent key is not added, and values
// that are not numbers stay as written.
void floorHealthCheckParams(Value& group, std::int64_t interval, std::int64_t tolerance, std::int64_t timeout) {
  if (!group.IsMap()) return;
  const std::pair<const char*, std::int64_t> keys[] = {{"interval", interval}, {"tolerance", tolerance}, {"timeout", timeout}};
  for (const auto& [key, min] : keys) {
    const Value* v = group.Find(key);
    if (!v) continue;
    double x;
    switch (v->kind()) {
      case Value::Kind::kInt: x = static_cast<double>(v->AsInt()); break;
      case Value::Kind::kUint: x = static_cast<double>(v->AsUint()); break;
      case Value::Kind::kFloat: x = v->AsFloat(); break;
      // Inside the switch, continue moves the outer loop on to the next key, so x is never read
      // unset.
      default: continue;
    }
    if (x < static_cast<double>(min)) group.Set(key, Value(min));
  }
}

}  // namespace bk::core::config
