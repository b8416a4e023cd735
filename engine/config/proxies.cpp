/*
 * Builds the proxy and provider tables from the raw configuration by calling the constructor
 * functions registered through SetProxyBuilders. parseProxies adds built-ins, single proxies,
 * providers and groups in that order, because groups are given the tables filled so far.
 * proxyGroupsDagSort puts groups after the groups they list, and validateDialerProxies checks the
 * finished table for dialer loops. The registered builders are the only shared state, guarded by a
 * mutex; registration has to come before parsing.
 */
#include "engine/config/proxies.h"

#include "engine/common/structure/structure.h"
#include "engine/config/raw_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

namespace bk::config {

namespace {

// The part of a group that sorting needs; the full mapping travels along in Node.data.
struct GroupCommonOption {
  std::string name;
  std::vector<std::string> proxies;
};
BK_STRUCTURE(GroupCommonOption, BK_FIELD(name, R"(group:"name")"), BK_FIELD(proxies, R"(group:"proxies,omitempty")"));

std::mutex g_builders_mu;
ProxyBuilders g_builders;

// Turns an unregistered builder into an error. parseProxies calls it just before each use, so a
// configuration without groups, for example, does not need a group parser.
template <class F>
Status Require(const F& f, const char* what) {
  if (!f) return Failf("{} is not supported in this build", what);
  return Ok();
}

// A graph node is a group, or just a name that some group lists. Only groups have data and option.
// indegree counts how often groups list the name; outdegree and from are filled only when a loop
// has to be reported.
struct Node {
  int indegree = 0;
  int topo = -1;
  std::optional<structure::Value> data;
  int outdegree = 0;
  std::optional<GroupCommonOption> option;
  std::vector<std::string> from;
};

}  // namespace

void SetProxyBuilders(ProxyBuilders b) {
  std::lock_guard lock(g_builders_mu);
  g_builders = std::move(b);
}

// Returns a copy, so a parse works on one fixed set of builders and does not hold the lock while
// calling them.
ProxyBuilders GetProxyBuilders() {
  std::lock_guard lock(g_builders_mu);
  return g_builders;
}

// Reorders groups so that members come before the groups listing them. If A lists B and B lists
// DIRECT, A is taken first and stored last, then B before it, giving B, A. On error the input is
// left as it was.
Status proxyGroupsDagSort(std::vector<structure::Value>& groups) {
  // Sorted keys stand in for map iteration order; any order is valid for
  // groups that do not depend on each other.
  std::map<std::string, Node> graph;
  structure::Decoder d({.Tag = "group", .Weak = true});
  for (const auto& mapping : groups) {
    GroupCommonOption opt;
    if (auto st = d.Decode(mapping, &opt); !st) {
      return Failf("ProxyGroup {}: {}", opt.name, st.error().Message());
    }
    auto it = graph.find(opt.name);
    if (it != graph.end()) {
      // A node without data was created by an earlier group that lists this name; it is filled in
      // and keeps its indegree. Data already present means a second group of that name.
      if (it->second.data) return Failf("ProxyGroup {}: duplicate group name", opt.name);
      it->second.data = mapping;
      it->second.option = opt;
    } else {
      Node n;
      n.data = mapping;
      n.option = opt;
      graph.emplace(opt.name, std::move(n));
    }
    for (const auto& p : opt.proxies) {
      auto [child, inserted] = graph.try_emplace(p);
      // A name listed twice is counted twice, and the loop below also subtracts once per listing,
      // so the counts still reach zero.
      child->second.indegree++;
    }
  }

  std::deque<std::string> queue;
  for (const auto& [name, node] : graph) {
    if (node.indegree == 0) queue.push_back(name);
  }
  std::size_t n = groups.size(), k = 0;
  std::vector<structure::Value> sorted(n);
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    if (it->second.option) {
      ++k;
      // Filled from the back because listing groups are taken before their members. Names that are
      // not groups take no slot, so k ends at n when no loop exists.
      sorted[n - k] = std::move(*it->second.data);
      for (const auto& p : it->second.option->proxies) {
        auto c = graph.find(p);
        if (c != graph.end() && --c->second.indegree == 0) queue.push_back(p);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) {
    groups = std::move(sorted);
    return Ok();
  }

  // Nodes still here are on a loop or reached from one. Removing those that lead nowhere leaves
  // the loops and whatever connects them. With A listing B, and B listing A and C, C is peeled off
  // and the message names A and B.
  for (auto& [name, node] : graph) {
    if (!node.option || node.option->proxies.empty()) continue;
    for (const auto& p : node.option->proxies) {
      // Only members still in the graph count, since removed ones cannot be part of a loop.
      auto c = graph.find(p);
      if (c == graph.end()) continue;
      node.outdegree++;
      c->second.from.push_back(name);
    }
  }
  for (const auto& [name, node] : graph) {
    if (node.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const auto& f : it->second.from) {
      auto p = graph.find(f);
      if (p != graph.end() && --p->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> loop;
  for (const auto& [name, node] : graph) loop.push_back(name);
  return Failf("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]", fmt::join(loop, " "));
}

// A proxy has at most one dialer, so following the chain is a plain walk. It needs the complete
// table, as a dialer may also be a group or a built-in.
Status validateDialerProxies(const ProxyTable& proxies) {
  std::map<std::string, std::string> edges;
  for (const auto& [name, proxy] : proxies) {
    if (!proxy) continue;
    std::string dp = proxy->ProxyInfo().DialerProxy;
    if (dp.empty()) continue;
    if (!proxies.contains(dp)) return Failf("proxy [{}] dialer-proxy [{}] not found", name, dp);
    edges.emplace(name, dp);
  }
  enum Mark { kUnvisited, kOnPath, kDone };
  std::map<std::string, Mark> marks;
  for (const auto& [start, first] : edges) {
    std::vector<std::string> walk;
    std::string cur = start;
    while (true) {
      // kOnPath means the current walk came by here before, which is a loop; kDone means an
      // earlier walk already passed through without finding one. The loop error names the start of
      // the walk, which may only lead into the loop.
      Mark& m = marks[cur];
      if (m == kDone) break;
      if (m == kOnPath) return Failf("proxy [{}] has circular dialer-proxy dependency", start);
      m = kOnPath;
      walk.push_back(cur);
      auto e = edges.find(cur);
      if (e == edges.end()) break;
      cur = e->second;
    }
    for (const auto& w : walk) marks[w] = kDone;
  }
  return Ok();
}

// Returns either complete tables or the first error. Names are unique across built-ins, proxies
// and groups, as they share one table.
Result<ProxiesSection> parseProxies(const RawConfig& raw) {
  ProxyBuilders b = GetProxyBuilders();
  ProxiesSection out;
  BK_CHECK(Require(b.builtin, "built-in outbound"));
  for (const char* name : kBuiltinOutbounds) {
    BK_TRY(auto p, b.builtin(name));
    out.proxies[name] = std::move(p);
  }
  std::vector<std::string> proxy_names{"DIRECT", "REJECT"};
  std::vector<std::string> all_proxies, all_providers;

  for (std::size_t i = 0; i < raw.proxies.size(); ++i) {
    BK_CHECK(Require(b.parse_proxy, "proxy parser"));
    auto p = b.parse_proxy(raw.proxies[i]);
    if (!p) return Fail(Error::Wrap(fmt::format("proxy {}", i), p.error()));
    std::string name = (*p)->Name();
    if (out.proxies.contains(name)) return Failf("proxy {} is the duplicate name", name);
    out.proxies[name] = std::move(*p);
    proxy_names.push_back(name);
    all_proxies.push_back(name);
  }

  // A copy, because sorting reorders it and raw is const.
  std::vector<structure::Value> groups = raw.proxy_groups;
  bool has_global = false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const structure::Value* name = groups[i].IsMap() ? groups[i].Find("name") : nullptr;
    if (name == nullptr || !name->IsString()) return Failf("proxy group {}: missing name", i);
    // Collected before sorting, so the default provider lists groups in document order.
    proxy_names.push_back(name->AsString());
    if (name->AsString() == "GLOBAL") has_global = true;
  }
  BK_CHECK(proxyGroupsDagSort(groups));

  for (const auto& [name, mapping] : raw.proxy_providers) {
    // This name is reserved for the provider built further down, which would overwrite it.
    if (name == "default") return Failf("can not defined a provider called `{}`", name);
    BK_CHECK(Require(b.parse_provider, "proxy provider parser"));
    auto pd = b.parse_provider(name, mapping);
    if (!pd) return Fail(Error::Wrap(fmt::format("parse proxy provider {} error", name), pd.error()));
    out.providers[name] = std::move(*pd);
    all_providers.push_back(name);
  }
  std::sort(all_proxies.begin(), all_proxies.end());
  std::sort(all_providers.begin(), all_providers.end());

  // Sorted order ensures that a group's member groups are already in out.proxies. The index in the
  // error is therefore the sorted position.
  for (std::size_t j = 0; j < groups.size(); ++j) {
    BK_CHECK(Require(b.parse_group, "proxy group parser"));
    auto g = b.parse_group(groups[j], out.proxies, out.providers, all_proxies, all_providers);
    if (!g) return Fail(Error::Wrap(fmt::format("proxy group[{}]", j), g.error()));
    std::string name = (*g)->Name();
    if (out.proxies.contains(name)) return Failf("proxy group {}: the duplicate name", name);
    out.proxies[name] = std::move(*g);
  }

  std::vector<constant::ProxyPtr> members;
  for (const auto& name : proxy_names) {
    auto it = out.proxies.find(name);
    if (it == out.proxies.end()) continue;
    auto kind = it->second->Type();
    // Pass and PassRule outbounds are kept out of the default provider.
    if (kind == constant::AdapterType::Pass || kind == constant::AdapterType::PassRule) continue;
    members.push_back(it->second);
  }
  BK_CHECK(Require(b.compatible_provider, "compatible provider"));
  BK_TRY(auto def, b.compatible_provider("default", members));
  out.providers["default"] = def;

  // A GLOBAL group from the document takes the place of this selector over the default provider.
  if (!has_global) {
    BK_CHECK(Require(b.selector, "selector group"));
    auto global = b.selector("GLOBAL", {def}, out.proxies["COMPATIBLE"]);
    if (!global) return Fail(Error::Wrap("new GLOBAL proxy group error", global.error()));
    out.proxies["GLOBAL"] = std::move(*global);
  }
  // Runs last so that GLOBAL is also known as a dialer.
  BK_CHECK(validateDialerProxies(out.proxies));
  return out;
}

}  // namespace bk::config
