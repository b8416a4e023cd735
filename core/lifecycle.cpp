/*
 * Keeps the control service's process-wide state (two flags, two async locks and the app's
 * version) and answers the calls that start, inspect and stop it. initZelta checks the home
 * directory, points the stores at it and then raises coreInitialised; shutdown saves, clears and
 * lowers it again, after which initZelta can run anew. The status record joins allocator figures,
 * the thread count and counts from a source installed by setEngineCountsSource. Calls that gather
 * figures run on the blocking executor and answer through a copied reply. packageStartup registers
 * the handlers of this and the other modules.
 */
#include "core/lifecycle.h"

#include "core/dispatcher.h"
#include "core/age_actions.h"
#include "core/connections.h"
#include "core/engine_hooks.h"
#include "core/geo_actions.h"
#include "core/guard.h"
#include "core/history.h"
#include "core/profile_handlers.h"
#include "core/state/state.h"
#include "core/traffic_stats.h"
#include "core/ipv6_monitor.h"
#include "core/kv_store.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/json_writer.h"
#include "engine/constant/path.h"
#include "engine/constant/version.h"
#include "engine/log/log.h"

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace bk::core {

std::atomic<bool> coreInitialised{false};
std::atomic<bool> listenersRunning{false};

namespace {

// Stays 0 until an initZelta call carries an integer version.
std::atomic<std::int64_t> g_version{0};
std::mutex g_initMu;  // makes the check of step 3 and the set of step 7 one step

async::AsyncMutex& makeMutex() {
  // Locks live on their own idle context: the channel only needs an executor
  // to complete waits on, and waiters resume on their own executors.
  static boost::asio::io_context* ctx = new boost::asio::io_context();
  // Deliberately not freed, so the reference holds for the life of the process. A call makes a new
  // mutex, which is why setupMu() and ageMu() keep theirs in a static.
  return *new async::AsyncMutex(ctx->get_executor());
}

// Takes a JSON true or the string "true", and "free" when acceptFree is set. Anything else, the
// number 1 included, counts as false.
bool isTrueFlag(const std::optional<nlohmann::json>& data, bool acceptFree) {
  if (!data) return false;
  if (data->is_boolean()) return data->get<bool>();
  if (data->is_string()) {
    const auto& s = data->get_ref<const std::string&>();
    return s == "true" || (acceptFree && s == "free");
  }
  return false;
}

boost::asio::awaitable<void> handleInitZelta(const Call& call) {
  nlohmann::json j = nlohmann::json::parse(call.text(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    call.answer(false);
    co_return;
  }
  std::string home;
  // A missing home-dir leaves home empty for isAllowedHomeDir to judge; one of the wrong type is
  // refused here.
  if (auto it = j.find("home-dir"); it != j.end()) {
    if (!it->is_string()) {
      call.answer(false);
      co_return;
    }
    home = it->get<std::string>();
  }
  // Recorded before the checks below, so a repeated call updates the version even though it sets
  // up nothing else.
  if (auto it = j.find("version"); it != j.end() && it->is_number_integer()) g_version = it->get<std::int64_t>();
  // Held to the end of the coroutine. There is no co_await below it, and there must be none: the
  // coroutine could resume on another thread, and a std::mutex has to be unlocked by the thread
  // that locked it.
  std::lock_guard lk(g_initMu);
  // A repeated call succeeds but keeps the first home directory.
  if (coreInitialised.load()) {
    call.answer(true);
    co_return;
  }
  if (!isAllowedHomeDir(home)) {
    call.answer(false);
    co_return;
  }
  constant::SetHomeDir(home);
  InitTrafficStats(home);
  InitKvStore(home);
  initPermissionGuard(home);
  // Raised only after the stores point at the home directory, so whoever sees getIsInit answer
  // true finds them ready.
  coreInitialised.store(true);
  ensureLogSubscriber();
  startIPv6Monitor();
  call.answer(true);
}

boost::asio::awaitable<void> handleCrash(const Call& call) {
  // Answered first, because the throw ends the handler.
  call.answer(true);
  throw std::runtime_error("handle invoke crash");
  // Not reached, but its presence makes the function a coroutine, so the exception is raised when
  // the coroutine runs and not in the plain call.
  co_return;
}

boost::asio::awaitable<void> handleForceGc(const Call& call) {
  // Read before the spawn, since the task may run after the handler has returned and call is gone.
  bool freeMemory = isTrueFlag(call.action().data, true);
  call.answer(true);
  async::Spawn(async::Runtime::Default().Blocking(), [freeMemory]() -> boost::asio::awaitable<void> {
    log::Infoln("[APP] Request force GC, forceFreeOSMemory={}", freeMemory);
    // The allocator has no collector: handing free pages back is the one
    // thing either request can do.
    if (freeMemory) malloc_trim(0);
    co_return;
  });
  co_return;
}

boost::asio::awaitable<void> handleGetMemory(const Call& call) {
  // A copy, for the same reason: the task may outlive the call it answers.
  auto reply = call.reply();
  async::Spawn(async::Runtime::Default().Blocking(), [reply]() -> boost::asio::awaitable<void> {
    reply(std::to_string(readMemory().physical()));
    co_return;
  });
  co_return;
}

boost::asio::awaitable<void> handleShutdown(const Call& call) {
  // Both saves come first. The next initZelta runs InitKvStore, which drops entries that were not
  // written.
  trafficStats().flush();
  FlushKvStore();
  handleClearRequests();
  handleClearLogs();
  trackRequests = false;
  logPushEnabled = false;
  endLogSubscriber();
  malloc_trim(0);
  // With the flag down, the next initZelta runs the whole set-up again instead of returning early.
  coreInitialised.store(false);
  call.answer(true);
  co_return;
}

}  // namespace

async::AsyncMutex& setupMu() {
  static async::AsyncMutex& m = makeMutex();
  return m;
}

async::AsyncMutex& ageMu() {
  static async::AsyncMutex& m = makeMutex();
  return m;
}

std::int64_t appVersion() { return g_version.load(); }

MemoryFigures readMemory() {
  struct mallinfo2 mi = mallinfo2();
  MemoryFigures f;
  f.inUse = mi.uordblks + mi.hblkhd;
  // keepcost is the free space at the top of the heap that a trim can hand back, so it isn't
  // counted here. The figures are unsigned: 100 free with a keepcost of 300 would wrap to a huge
  // number without the test, and gives 0 with it.
  f.reclaimable = mi.fordblks > mi.keepcost ? mi.fordblks - mi.keepcost : 0;
  f.heapObjects = static_cast<std::uint64_t>(mi.ordblks) + static_cast<std::uint64_t>(mi.hblks);
  return f;
}

namespace {

std::mutex g_countsMu;
std::function<EngineCounts()> g_counts;

std::int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The text looks like "Threads:" followed by a tab and the number; 8 skips the label and atoll
    // skips the tab. Unreadable digits give 0, which is raised to 1.
    if (line.rfind("Threads:", 0) == 0) return std::max<std::int64_t>(1, std::atoll(line.c_str() + 8));
  }
  return 1;
}

}  // namespace

void setEngineCountsSource(std::function<EngineCounts()> source) {
  std::lock_guard lk(g_countsMu);
  g_counts = std::move(source);
}

std::string coreStatusJson() {
  EngineCounts c;
  {
    std::lock_guard lk(g_countsMu);
    // Called with g_countsMu held, so a source must not call setEngineCountsSource or
    // coreStatusJson, which would deadlock. With no source the defaults of EngineCounts stand.
    if (g_counts) c = g_counts();
  }
  MemoryFigures m = readMemory();
  std::string out;
  text::JsonWriter w(out);
  // The writer is given the keys in their final order, so a new key has to be inserted at its
  // alphabetical place.
  w.BeginObject();
  w.Key("geodata-use").String(c.geodataUse);
  w.Key("goroutines").Int(threadCount());
  w.Key("heap-objects").Uint(m.heapObjects);
  w.Key("in-use").Uint(m.inUse);
  // The allocator has no collector: no collection time to report.
  w.Key("last-gc").Int(0);
  w.Key("physical").Uint(m.physical());
  w.Key("proxies").Int(c.proxies);
  w.Key("proxy-groups").Int(c.proxyGroups);
  w.Key("proxy-providers").Int(c.proxyProviders);
  w.Key("reclaimable").Uint(m.reclaimable);
  w.Key("rule-providers").Int(c.ruleProviders);
  w.Key("rules").Int(c.rules);
  w.Key("version").String(constant::EngineVersion);
  w.EndObject();
  return out;
}

void installLifecycleHandlers() {
  registerHandler("getCoreStatus", [](const Call& call) -> boost::asio::awaitable<void> {
    async::Spawn(async::Runtime::Default().Blocking(),
                 [reply = call.reply()]() -> boost::asio::awaitable<void> {
                   reply(coreStatusJson());
                   co_return;
                 });
    co_return;
  });
  registerHandler("initZelta", handleInitZelta);
  registerHandler("getIsInit", [](const Call& call) -> boost::asio::awaitable<void> {
    call.answer(coreInitialised.load());
    co_return;
  });
  registerHandler("crash", handleCrash);
  registerHandler("getTrafficStats", [](const Call& call) -> boost::asio::awaitable<void> {
    call.answer(HandleGetTrafficStats(call.text()));
    co_return;
  });
  registerHandler("clearTrafficStats", [](const Call& call) -> boost::asio::awaitable<void> {
    trafficStats().clear();
    call.answer(true);
    co_return;
  });
  registerHandler("forceGc", handleForceGc);
  registerHandler("getMemory", handleGetMemory);
  registerHandler("shutdown", handleShutdown);
  registerHandler("setState", [](const Call& call) -> boost::asio::awaitable<void> {
    auto s = state::Update(call.text());
    // Refers into the state that s holds, so s has to stay in scope while t is used.
    const auto& t = s->trafficStats;
    ConfigureTrafficStats(t.enable, t.detail, t.retentionDays, t.tzOffset, s->currentProfileName);
    call.answer(true);
    co_return;
  });
}

void packageStartup() {
  installLifecycleHandlers();
  installHistoryHandlers();
  installStoreHandlers();
  installAgeHandlers();
  installGeoHandlers();
  installEngineHooks();
  installConnectionHandlers();
  installProfileHandlers();
}

}  // namespace bk::core
