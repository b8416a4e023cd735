/*
 * Adds a batch of nodes to a raw record and places each one in the right groups. patchNodes first
 * indexes the existing names, groups, regions and dialers, then gives the whole batch unique
 * names, and only then handles the nodes in order: resolve the dialer, collect target groups, edit
 * the group lists, append the proxy. Each node updates the shared indexes, so later nodes see
 * earlier ones. dialerReach supplies the set of names that must be avoided to keep dialer chains
 * free of loops.
 */
#include "core/config/nodes_patch.h"

#include "core/config/json_value.h"
#include "core/config/patch.h"
#include "core/config/patch_groups.h"
#include "engine/rules/common/regexp.h"

#include <algorithm>

namespace bk::core::config {
namespace {

namespace engcfg = ::bk::config;

bool IsSelect(const Value& g) { return LowerAscii(TextMember(g, "type")) == "select"; }

// A shared empty list lets ListOf return a reference even when the member is absent or is not a
// list.
const Value::List kNone;
const Value::List& ListOf(const Value& m, std::string_view key) {
  const Value* v = Member(m, key);
  return v && v->IsList() ? v->AsList() : kNone;
}

bool IncludeAll(const Value& g) { return TrueMember(g, "include-all") || TrueMember(g, "include-all-proxies"); }

}  // namespace

// Puts a backslash before each regular expression sign so that a name matches literally: "HK (1)"
// becomes "HK \(1\)".
std::string QuoteRegexp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Decoding is lenient: text that does not parse or is not an array gives no nodes, and members of
// the wrong type keep their defaults. Parsing runs with exceptions off.
std::vector<PatchNode> DecodePatchNodes(std::string_view raw) {
  std::vector<PatchNode> out;
  if (!RawPresent(raw)) return out;
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    PatchNode n;
    // An entry without a proxy object is still returned; patchNodes skips nodes that have no name.
    if (auto p = e.find("proxy"); p != e.end() && p->is_object()) n.proxy = JsonToValue(*p);
    auto text = [&](const char* k, std::string& dst) {
      if (auto it = e.find(k); it != e.end() && it->is_string()) dst = it->get<std::string>();
    };
    auto flag = [&](const char* k, bool& dst) {
      if (auto it = e.find(k); it != e.end() && it->is_boolean()) dst = it->get<bool>();
    };
    text("dialer", n.dialer);
    text("beside", n.beside);
    flag("regions", n.regions);
    flag("landing", n.landing);
    if (auto g = e.find("groups"); g != e.end() && g->is_array()) {
      for (const auto& x : *g) {
        if (x.is_string()) n.groups.push_back(x.get<std::string>());
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

// The filter holds patterns separated by backticks and one match is enough: "HK`JP" is tried as
// "HK" and then as "JP". No filter accepts each name, and a pattern that does not compile is
// skipped.
bool matchesGroupFilter(const Value& group, std::string_view name) {
  const std::string filter = TextMember(group, "filter");
  if (filter.empty()) return true;
  std::size_t start = 0;
  while (start <= filter.size()) {
    auto bq = filter.find('`', start);
    if (bq == std::string::npos) bq = filter.size();
    auto re = rules::common::Regexp::Compile(std::string_view(filter).substr(start, bq - start), false);
    if (re && (*re)->Find(name)) return true;
    start = bq + 1;
  }
  return false;
}

// Collects the names a connection through start may pass, including start itself. If group G lists
// A and A dials through B, the result for G is G, A and B. A name that is both a group and a proxy
// is followed as a group.
std::set<std::string> dialerReach(const std::string& start, const std::map<std::string, const Value*>& groups,
                                  const std::map<std::string, std::string>& dialers) {
  std::set<std::string> seen{start};
  std::vector<std::string> work{start};
  auto add = [&](const std::string& n) {
    // Only names not seen before are queued, which ends the walk even when groups refer to each
    // other.
    if (!n.empty() && seen.insert(n).second) work.push_back(n);
  };
  while (!work.empty()) {
    std::string name = work.back();
    work.pop_back();
    auto g = groups.find(name);
    if (g != groups.end()) {
      for (const auto& m : ListOf(*g->second, "proxies")) {
        if (m.IsString()) add(m.AsString());
      }
      // Such a group may pick any proxy, so the dialers of all known proxies count as reachable.
      // The proxies themselves are not added to the result.
      if (IncludeAll(*g->second)) {
        for (const auto& [proxy, dialer] : dialers) add(dialer);
      }
      continue;
    }
    auto d = dialers.find(name);
    if (d != dialers.end()) add(d->second);
  }
  return seen;
}

// Counts up from 2 until the name is free: with "HK" and "HK 2" taken, the result is "HK 3". The
// result is marked as taken, so equal names within a batch also end up different.
std::string uniqueProxyName(const std::string& wanted, std::set<std::string>& taken) {
  std::string name = wanted;
  for (int i = 2; taken.count(name); ++i) name = wanted + " " + std::to_string(i);
  taken.insert(name);
  return name;
}

void patchNodes(engcfg::RawConfig& raw, const std::vector<PatchNode>& nodes, const std::vector<std::string>& regionNames) {
  // Strips the helper members on each way out, including the early return for an empty batch and
  // an exception. It has to be declared before that return.
  struct Cleanup {
    engcfg::RawConfig& raw;
    ~Cleanup() {
      for (auto& g : raw.proxy_groups) {
        EraseMember(g, "x-region");
        EraseMember(g, "x-region-nodes");
      }
    }
  } cleanup{raw};
  if (nodes.empty()) return;

  // Built-in targets and GLOBAL are reserved too, since a node with such a name would clash with
  // them in group lists.
  std::set<std::string> taken(builtinTargets().begin(), builtinTargets().end());
  taken.insert("GLOBAL");
  std::set<std::string> proxyNames;
  std::map<std::string, std::string> dialers;
  for (const auto& p : raw.proxies) {
    const Value* n = Member(p, "name");
    if (!n || !n->IsString()) continue;
    taken.insert(n->AsString());
    proxyNames.insert(n->AsString());
    std::string d = TextMember(p, "dialer-proxy");
    if (!d.empty()) dialers[n->AsString()] = d;
  }
  // Group objects are edited in place below; the list itself is not
  // resized while these pointers live.
  std::map<std::string, Value*> groupMap;
  std::map<std::string, const Value*> groupView;
  std::map<std::string, std::string> groupRegion;
  std::map<std::string, std::vector<std::string>> regionMembers;
  std::map<std::string, std::vector<std::string>> nodeSelectors;
  for (auto& g : raw.proxy_groups) {
    const Value* n = Member(g, "name");
    if (!n || !n->IsString()) continue;
    const std::string name = n->AsString();
    taken.insert(name);
    groupMap[name] = &g;
    groupView[name] = &g;
  }
  for (auto& g : raw.proxy_groups) {
    const Value* n = Member(g, "name");
    if (!n || !n->IsString()) continue;
    const std::string name = n->AsString();
    // An explicit region wins. Otherwise the longest fitting region name is taken: with "HK" and
    // "HK-West" configured, the group "HK-West-1" belongs to "HK-West".
    std::string region = TextMember(g, "x-region");
    if (region.empty()) {
      for (const auto& r : regionNames) {
        if (r.empty() || r.size() <= region.size()) continue;
        if (name == r || name.starts_with(r + "-")) region = r;
      }
    }
    if (region.empty()) continue;
    groupRegion[name] = region;
    regionMembers[region].push_back(name);
    if (!IsSelect(g)) continue;
    std::vector<std::string> listed;
    // The recorded region nodes take precedence. Without them, the group's own list is used,
    // limited to existing proxies so that groups and built-in targets drop out.
    const auto& xr = ListOf(g, "x-region-nodes");
    if (!xr.empty()) {
      for (const auto& x : xr) {
        if (x.IsString()) listed.push_back(x.AsString());
      }
    } else {
      for (const auto& x : ListOf(g, "proxies")) {
        if (x.IsString() && proxyNames.count(x.AsString())) listed.push_back(x.AsString());
      }
    }
    // Remembers which region selectors list a node, so that a new node wanting the same name can
    // join those groups.
    for (const auto& l : listed) nodeSelectors[l].push_back(name);
  }

  // Names first, so that a dialer may name a later node of the batch.
  std::vector<std::string> given(nodes.size());
  std::map<std::string, std::string> firstGiven;
  std::set<std::string> givenSet;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string want = TextMember(nodes[i].proxy, "name");
    if (want.empty()) continue;
    given[i] = uniqueProxyName(want, taken);
    // Keeps the first holder of a wanted name. If "A" exists and the batch brings two more, they
    // become "A 2" and "A 3", and this maps "A" to "A 2".
    firstGiven.emplace(want, given[i]);
    givenSet.insert(given[i]);
  }

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (given[i].empty()) continue;
    const PatchNode& node = nodes[i];
    const std::string requested = TextMember(node.proxy, "name");
    const std::string& name = given[i];
    Value copy = node.proxy;
    copy.Set("name", Value(name));
    // A dialer inside the node's own entry is dropped; only the separate dialer field, once
    // resolved, is written back.
    EraseMember(copy, "dialer-proxy");

    std::string dialer = node.dialer;
    // An existing group or proxy wins over a batch name. A dialer found nowhere is cleared, and
    // the node is added without one.
    if (!dialer.empty() && !groupMap.count(dialer) && !proxyNames.count(dialer)) {
      auto f = firstGiven.find(dialer);
      dialer = f == firstGiven.end() ? "" : f->second;
    }
    std::set<std::string> reach;
    if (!dialer.empty()) {
      reach = dialerReach(dialer, groupView, dialers);
      // Suppose A dials through B and B through A in one batch. A comes first and gets its dialer;
      // for B the walk from A leads back to B, so B stays without one.
      if (reach.count(name)) {
        dialer.clear();  // it would loop back to the node
        reach.clear();
      } else {
        copy.Set("dialer-proxy", Value(dialer));
        dialers[name] = dialer;
      }
    }

    std::set<std::string> targets;
    auto target = [&](const std::string& g) {
      // Groups that the dialer may pass through are refused, because a node listed there could end
      // up dialing through itself.
      if (groupMap.count(g) && !reach.count(g)) targets.insert(g);
    };
    for (const auto& g : node.groups) target(g);
    if (!node.beside.empty()) {
      for (const auto& [gname, g] : groupMap) {
        if (!IsSelect(*g)) continue;
        auto members = TextList(*g, "proxies");
        auto has = [&](const char* m) { return std::find(members.begin(), members.end(), m) != members.end(); };
        // Follows the named neighbour into the select groups that list it, but leaves out groups
        // that also offer a reject target.
        if (std::find(members.begin(), members.end(), node.beside) != members.end() && !has("REJECT") &&
            !has("REJECT-DROP")) {
          target(gname);
        }
      }
    }
    if (node.regions) {
      // Matching uses the requested name, not the unique one, so a node renamed from "HK 1" to "HK
      // 1 2" still finds the selectors that listed "HK 1".
      if (auto s = nodeSelectors.find(requested); s != nodeSelectors.end()) {
        for (const auto& g : s->second) target(g);
      }
      for (const auto& r : regionNames) {
        if (r.empty() || requested.find(r) == std::string::npos) continue;
        for (const auto& g : regionMembers[r]) target(g);
      }
    }
    if (!node.landing) {
      // A select group of a region pulls in the region's other groups. They are gathered apart
      // from targets because adding to the set during the loop could make it visit the new groups
      // as well.
      std::set<std::string> spread;
      for (const auto& t : targets) {
        auto r = groupRegion.find(t);
        if (r == groupRegion.end() || !IsSelect(*groupMap[t])) continue;
        for (const auto& g : regionMembers[r->second]) spread.insert(g);
      }
      for (const auto& g : spread) target(g);
    }

    for (auto& g : raw.proxy_groups) {
      const Value* n = Member(g, "name");
      if (!n || !n->IsString()) continue;
      const bool isTarget = targets.count(n->AsString()) > 0;
      const bool all = IncludeAll(g);
      Value::List members = ListOf(g, "proxies");
      // Inserts before the first older proxy, behind leading groups, built-in targets and nodes of
      // this batch. Adding X and then Y to DIRECT, Auto, A gives DIRECT, Auto, X, Y, A, so the
      // batch keeps its order.
      auto insertAt = [&] {
        std::size_t at = members.size();
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (!members[k].IsString()) continue;
          const std::string& m = members[k].AsString();
          if (groupMap.count(m) || givenSet.count(m) || isBuiltinTarget(m)) continue;
          at = k;
          break;
        }
        members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), Value(name));
      };
      if (isTarget && !all) {
        if (IsSelect(g)) {
          insertAt();
        } else {
          members.push_back(Value(name));
        }
      } else if (isTarget) {
        // A select group that includes all proxies also lists the node by name, provided its
        // filter accepts it. Other include-all groups are left unchanged.
        if (!IsSelect(g) || !matchesGroupFilter(g, name)) continue;
        insertAt();
      } else if (all) {
        // An include-all group that is not a target would pick the node up by itself, so its exact
        // name is excluded. For "HK 1", an existing filter "test" becomes "test|^HK 1$". This also
        // keeps the node out of include-all groups refused because of its dialer.
        std::string ex = TextMember(g, "exclude-filter");
        std::string mine = "^" + QuoteRegexp(name) + "$";
        g.Set("exclude-filter", Value(ex.empty() ? mine : ex + "|" + mine));
        continue;
      } else {
        continue;
      }
      g.Set("proxies", Value(std::move(members)));
    }
    // Registered after the groups are edited, so a later node can name this one as its dialer.
    proxyNames.insert(name);
    raw.proxies.push_back(std::move(copy));
  }
}

}  // namespace bk::core::config
