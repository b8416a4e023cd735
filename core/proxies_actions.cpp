/*
 * Turns the tunnel's proxy table into the JSON snapshot answered to getProxies, and applies a
 * member choice for changeProxy. For a snapshot, orderedGroupNames fixes the group order,
 * groupShapeOf tells which optional keys a group has, and marshalProxies writes the text while
 * collecting the current choices for rememberGroupNows. Both handlers work under setupMu, so a
 * snapshot never overlaps a change. The group shapes are process-wide state that lives until
 * resetGroupShapes.
 */
#include "core/proxies_actions.h"

#include "core/delay.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/json_writer.h"
#include "engine/common/text/quote.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace bk::core {

namespace {

namespace asio = boost::asio;

// Guards groupShapes. It stays held while groupShapeOf builds a missing shape, so two callers
// never marshal the same group at once.
std::mutex groupShapeMu;
// Keyed by the Proxy object; the entry keeps it alive until the next reset,
// so an address is never reused while it is cached.
std::map<const constant::Proxy*, std::pair<constant::ProxyPtr, groupShape>> groupShapes;

}  // namespace

constant::ProxyPtr lookupProxy(const std::string& name) {
  auto tables = tunnel::CurrentTables();
  if (!tables) return nullptr;
  if (auto it = tables->proxies.find(name); it != tables->proxies.end()) return it->second;
  for (const auto& [_, provider] : tables->proxyProviders) {
    if (!provider) continue;
    // Each call walks the providers afresh, and the first outbound met with the name wins if two
    // providers share it.
    for (const auto& p : provider->Proxies()) {
      if (p && p->Name() == name) return p;
    }
  }
  return nullptr;
}

// The pointer is borrowed: the local adapter reference ends on return, so the caller has to keep
// the proxy alive while it uses the group.
outboundgroup::ProxyGroup* asGroup(const constant::ProxyPtr& p) {
  if (!p) return nullptr;
  auto adapter = p->Adapter();
  return adapter ? dynamic_cast<outboundgroup::ProxyGroup*>(adapter.get()) : nullptr;
}

std::vector<std::string> orderedGroupNames(const ProxiesTable& proxies) {
  std::vector<std::string> out;
  std::unordered_set<std::string> listed;
  auto global = proxies.find("GLOBAL");
  if (global != proxies.end()) {
    if (auto* g = asGroup(global->second)) {
      out.push_back("GLOBAL");
      listed.insert("GLOBAL");
      for (const auto& member : g->Proxies()) {
        if (!member) continue;
        std::string name = member->Name();
        auto it = proxies.find(name);
        // The insert comes last so that only real groups are marked as listed. Its result is false
        // for a name seen before, so a member repeated in GLOBAL is listed once.
        if (it != proxies.end() && asGroup(it->second) && listed.insert(name).second) out.push_back(name);
      }
    }
  }
  std::vector<std::string> rest;
  for (const auto& [name, p] : proxies) {
    if (!listed.contains(name) && asGroup(p)) rest.push_back(name);
  }
  // The table is unordered; without the sort the remaining groups could change places between
  // snapshots.
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Result<groupShape> groupShapeOf(const constant::ProxyPtr& group) {
  std::lock_guard lk(groupShapeMu);
  if (auto it = groupShapes.find(group.get()); it != groupShapes.end()) return it->second.second;
  // A failure here or in the parsing below leaves nothing in the cache, so the next call tries the
  // group again.
  BK_TRY(std::string text, group->MarshalJSON());
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Failf("group {}: invalid JSON form", group->Name());
  groupShape shape;
  if (auto it = j.find("testUrl"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Failf("group {}: testUrl is not a string", group->Name());
    shape.testUrl = it->get<std::string>();
  }
  // A null value counts as absent, so such a group gets no "now" key in the snapshot.
  if (auto it = j.find("now"); it != j.end() && !it->is_null()) shape.hasNow = true;
  groupShapes[group.get()] = {group, shape};
  return shape;
}

void resetGroupShapes() {
  // The old entries are destroyed after the lock is released, so dropping the last reference to a
  // proxy never runs its destructor under the mutex.
  decltype(groupShapes) old;
  {
    std::lock_guard lk(groupShapeMu);
    old.swap(groupShapes);
  }
}

Result<std::string> marshalProxies(const ProxiesTable& proxies, std::map<std::string, std::string>* nows) {
  std::vector<std::string> names, types;
  std::unordered_map<std::string, std::size_t> index;
  // Groups refer to members by index, and the indices are handed out while the groups are written.
  // They go to a buffer of their own because names and types come first in the output.
  std::string groups;
  text::JsonWriter gw(groups);
  gw.BeginArray();
  for (const auto& name : orderedGroupNames(proxies)) {
    const auto& proxy = proxies.at(name);
    auto* group = asGroup(proxy);
    BK_TRY(groupShape shape, groupShapeOf(proxy));
    auto members = group->Proxies();
    gw.BeginObject();
    gw.Key("name").String(proxy->Name());
    gw.Key("type").String(constant::String(proxy->Type()));
    if (shape.hasNow) {
      std::string now = group->Now();
      gw.Key("now").String(now);
      if (nows) (*nows)[name] = std::move(now);
    }
    if (shape.testUrl) gw.Key("testUrl").String(*shape.testUrl);
    gw.Key("hidden").Bool(group->Hidden());
    gw.Key("icon").String(group->Icon());
    gw.Key("all").BeginArray();
    for (const auto& member : members) {
      if (!member) continue;
      std::string memberName = member->Name();
      // A new name takes the current length of names as its index, which is where it is appended
      // below. With three names stored, the next new one gets 3, and later groups reuse that 3.
      auto [it, fresh] = index.try_emplace(memberName, names.size());
      if (fresh) {
        auto entry = proxies.find(memberName);
        // The table entry decides the type when there is one, so a shared name does not depend on
        // which group listed it first.
        const auto& typed = entry != proxies.end() && entry->second ? entry->second : member;
        names.push_back(memberName);
        types.emplace_back(constant::String(typed->Type()));
      }
      gw.Uint(it->second);
    }
    gw.EndArray();
    gw.EndObject();
  }
  gw.EndArray();

  std::string out;
  out.reserve(groups.size() + names.size() * 24 + 64);
  text::JsonWriter w(out);
  w.BeginObject().Key("names").BeginArray();
  for (const auto& n : names) w.String(n);
  w.EndArray().Key("types").BeginArray();
  for (const auto& t : types) w.String(t);
  w.EndArray().Key("groups").Raw(groups).EndObject();
  return out;
}

namespace {

std::string handleGetProxies() {
  if (!coreInitialised.load()) return "";
  auto proxies = tunnel::Proxies();
  std::map<std::string, std::string> nows;
  auto out = marshalProxies(proxies, &nows);
  if (!out) {
    log::Errorln("[APP] marshal proxies error: {}", out.error().Message());
    return "";
  }
  // The table is moved only after marshalling has finished reading it, and it goes together with
  // the choices from the same pass.
  rememberGroupNows(std::make_shared<const ProxiesTable>(std::move(proxies)), std::move(nows));
  return std::move(*out);
}

// Answers an empty string on success and a message otherwise. The data is taken by value so that
// the coroutine owns it across suspensions.
asio::awaitable<std::string> changeProxy(std::string data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) co_return std::string("invalid character in change proxy data");
  if (!j.is_object()) co_return std::string("change proxy data: expected an object");
  std::string group, member;
  for (auto [key, out] : {std::pair{"group-name", &group}, std::pair{"proxy-name", &member}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) co_return fmt::format("missing required field {}", key);
    if (!it->is_string()) co_return fmt::format("{}: expected a string", key);
    *out = it->get<std::string>();
  }
  auto proxies = tunnel::Proxies();
  auto it = proxies.find(group);
  if (it == proxies.end() || !it->second) co_return std::string("Not found group");
  auto adapter = it->second->Adapter();
  auto* selectable = adapter ? dynamic_cast<outboundgroup::SelectAble*>(adapter.get()) : nullptr;
  if (!selectable) co_return std::string("Group is not selectable");
  // An empty proxy-name is no member lookup: it goes straight to ForceSet and answers success.
  if (member.empty()) {
    selectable->ForceSet("");
    co_return std::string();
  }
  Status st = co_await selectable->Set(member);
  co_return st ? std::string() : st.error().Message();
}

}  // namespace

void installProxiesHandlers() {
  registerHandler("getProxies", [](const Call& c) -> asio::awaitable<void> {
    auto guard = co_await setupMu().Lock();
    c.answer(handleGetProxies());
  });
  registerHandler("changeProxy", [](const Call& c) -> asio::awaitable<void> {
    if (!coreInitialised.load()) {
      c.answer(std::string("core not initialized"));
      co_return;
    }
    auto held = co_await setupMu().Lock();
    // The task's closure owns the guard, so the setup lock outlasts this handler and is held until
    // the change is done.
    auto guard = std::make_shared<async::AsyncMutex::Guard>(std::move(held));
    auto task = [guard, reply = c.reply(), data = c.text()]() -> asio::awaitable<void> {
      std::string answer = co_await changeProxy(data);
      reply(std::move(answer));
    };
    async::Spawn(async::Runtime::Default().NextExecutor(), std::move(task));
  });
}

}  // namespace bk::core
