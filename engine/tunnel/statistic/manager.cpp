/*
 * Keeps the table of live connections and the traffic counters, and writes both as JSON. Trackers
 * enter through Join and go through Leave, which also calls the closed hook. Once a second Tick
 * turns the bytes gathered so far into the current rate. GetSnapshot copies the tracker records,
 * so its result can be written out while traffic goes on. The two hooks are global and are read
 * and replaced under one mutex.
 */
#include "engine/tunnel/statistic/manager.h"

#include "engine/common/text/json_writer.h"
#include "engine/common/text/time_format.h"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

namespace bk::statistic {

namespace {

// A function-local static is built on first use, so a hook can be set during static initialization
// in any order.
std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const ConnectionClosedHook>& ClosedHook() {
  static std::shared_ptr<const ConnectionClosedHook> h;
  return h;
}
std::shared_ptr<const DirectOutboundHook>& DirectHook() {
  static std::shared_ptr<const DirectOutboundHook> h;
  return h;
}

template <class T>
std::shared_ptr<const T> LoadHook(std::shared_ptr<const T>& slot) {
  // Copies the pointer under the lock and lets the caller run the hook after it is released. The
  // hook may then set hooks itself without a deadlock, and one that is replaced meanwhile lives
  // until its call ends.
  std::lock_guard lk(HookMu());
  return slot;
}

// An empty chain is written as null or as [], depending on the field: "providerChains" uses null,
// "chains" uses [].
void WriteChain(text::JsonWriter& w, const constant::Chain& c, bool null_when_empty) {
  if (c.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : c) w.String(s);
  w.EndArray();
}

}  // namespace

// Written by hand because atomics cannot be copied. The two counters are loaded one after the
// other, so a copy made during traffic may pair values from slightly different moments.
TrackerInfo::TrackerInfo(const TrackerInfo& o) { *this = o; }

TrackerInfo& TrackerInfo::operator=(const TrackerInfo& o) {
  if (this == &o) return *this;
  UUID = o.UUID;
  Metadata = o.Metadata;
  UploadTotal.store(o.UploadTotal.load(std::memory_order_relaxed), std::memory_order_relaxed);
  DownloadTotal.store(o.DownloadTotal.load(std::memory_order_relaxed), std::memory_order_relaxed);
  Start = o.Start;
  Chain = o.Chain;
  ProviderChain = o.ProviderChain;
  Rule = o.Rule;
  RulePayload = o.RulePayload;
  IsDirect = o.IsDirect;
  return *this;
}

void TrackerInfo::AppendJSON(text::JsonWriter& w) const {
  w.BeginObject();
  w.Key("id").String(UUID.String());
  w.Key("metadata");
  if (Metadata) {
    Metadata->AppendJSON(w);
  } else {
    w.Null();
  }
  w.Key("upload").Int(UploadTotal.load(std::memory_order_relaxed));
  w.Key("download").Int(DownloadTotal.load(std::memory_order_relaxed));
  w.Key("start").String(text::FormatRFC3339Nano(Start));
  w.Key("chains");
  WriteChain(w, Chain, false);
  w.Key("providerChains");
  WriteChain(w, ProviderChain, true);
  w.Key("rule").String(Rule);
  w.Key("rulePayload").String(RulePayload);
  w.EndObject();
}

std::string TrackerInfo::Json() const {
  std::string out;
  text::JsonWriter w(out);
  AppendJSON(w);
  return out;
}

std::string Snapshot::Json() const {
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject();
  w.Key("downloadTotal").Int(DownloadTotal);
  w.Key("uploadTotal").Int(UploadTotal);
  w.Key("connections").BeginArray();
  for (const auto& c : Connections) c.AppendJSON(w);
  w.EndArray();
  w.Key("memory").Uint(Memory);
  w.EndObject();
  return out;
}

void Manager::Join(const TrackerPtr& t) { connections_.Store(t->ID(), t); }

void Manager::Leave(const TrackerPtr& t) {
  connections_.Delete(t->ID());
  // Runs after the removal, so a hook that looks in the manager no longer finds the connection
  // under this id.
  if (auto hook = LoadHook(ClosedHook()); hook && *hook) (*hook)(t);
}

TrackerPtr Manager::Get(const std::string& id) {
  auto v = connections_.Load(id);
  return v ? *v : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& f) {
  connections_.Range([&](const std::string&, const TrackerPtr& t) { return f(t); });
}

void Manager::ResetStatistic() {
  for (auto* a : {&uploadTemp_, &uploadBlip_, &uploadTotal_, &downloadTemp_, &downloadBlip_, &downloadTotal_,
                  &proxyUploadTemp_, &proxyUploadBlip_, &proxyUploadTotal_, &proxyDownloadTemp_,
                  &proxyDownloadBlip_, &proxyDownloadTotal_}) {
    a->store(0, std::memory_order_relaxed);
  }
}

Snapshot Manager::GetSnapshot() {
  Snapshot s;
  s.Memory = Memory();
  connections_.Range([&](const std::string&, const TrackerPtr& t) {
    // A tracker without info is left out of the list.
    if (auto info = t->Info()) s.Connections.push_back(*info);
    return true;
  });
  // Read after the list while counters may still move, so the totals need not equal the sum over
  // the connections.
  s.DownloadTotal = Load(downloadTotal_);
  s.UploadTotal = Load(uploadTotal_);
  return s;
}

std::uint64_t Manager::Memory() {
  struct mallinfo2 mi = mallinfo2();
  // Bytes in use in the allocator's heap plus the blocks it mapped directly.
  std::uint64_t heap = mi.uordblks + mi.hblkhd;
  // Stack in use of the main thread; worker stacks are mapped memory that
  // the allocator does not see.
  std::uint64_t stack = 0;
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("VmStk:", 0) == 0) {
      // Skips the six characters of "VmStk:"; the kernel reports kB, so 132 becomes 135168 bytes.
      // If the file cannot be read, the stack counts as 0.
      stack = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
      break;
    }
  }
  return heap + stack;
}

void Manager::Tick() {
  // exchange reads and clears in one step, so bytes added during the tick go to the next second
  // instead of being lost. With 3000 in temp, blip becomes 3000 and temp 0.
  uploadBlip_.store(uploadTemp_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  downloadBlip_.store(downloadTemp_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  proxyUploadBlip_.store(proxyUploadTemp_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  proxyDownloadBlip_.store(proxyDownloadTemp_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

namespace {
// Has no exit, so the manager must live as long as the executor runs.
async::awaitable<void> TickLoop(Manager* m) {
  for (;;) {
    co_await SystemClock().Sleep(std::chrono::seconds(1));
    m->Tick();
  }
}
}  // namespace

void Manager::StartTicker(async::Executor ex) {
  // Only the first call starts a loop; a second one would clear the counters twice a second and
  // spoil the rates.
  if (ticking_.exchange(true)) return;
  async::Spawn(ex, TickLoop(this));
}

Manager& DefaultManager() {
  static Manager* m = [] {
    // Not deleted, since the ticker loop keeps using the pointer until the process ends.
    auto* mgr = new Manager();
    mgr->StartTicker(async::Runtime::Default().NextExecutor());
    return mgr;
  }();
  return *m;
}

void SetConnectionClosedHook(ConnectionClosedHook hook) {
  // An empty hook is stored as null, which switches the callback off.
  auto p = hook ? std::make_shared<const ConnectionClosedHook>(std::move(hook)) : nullptr;
  std::lock_guard lk(HookMu());
  ClosedHook() = std::move(p);
}

void SetDirectOutboundHook(DirectOutboundHook hook) {
  auto p = hook ? std::make_shared<const DirectOutboundHook>(std::move(hook)) : nullptr;
  std::lock_guard lk(HookMu());
  DirectHook() = std::move(p);
}

bool IsDirectOutbound(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "DIRECT") return true;
  auto hook = LoadHook(DirectHook());
  // The hook gets the name as written, not the upper-case form; without a hook only DIRECT, in any
  // case, counts as direct.
  return hook && *hook && (*hook)(name);
}

}  // namespace bk::statistic
