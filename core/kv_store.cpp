/*
 * Answers key-value calls from the app for a fixed set of spaces, holding a space as a map in
 * memory and as one JSON file on disk. The handlers at the end parse a call, find the store in a
 * process-wide registry and call it; the store reads its file on first use. A change marks the
 * store dirty and arms a timer, flush() writes the file later, and a second timer drops an idle
 * map. InitKvStore has to run before a lookup can find anything. Lock order is the registry before
 * a store's mu, and writeMu before mu.
 */
#include "core/kv_store.h"

#include "core/dispatcher.h"
#include "core/store_file.h"
#include "engine/common/clock/clock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace bk::core {

namespace asio = boost::asio;

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWriteBack{2000};
constexpr milliseconds kIdle{180'000};

// Wall-clock time, because entry times are saved to disk and compared after a restart; idleness is
// measured on the steady clock instead.
std::int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(DefaultClock().Now().time_since_epoch()).count();
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<kvStore>> stores;
};

// The timers' executor has a lock of its own: timers are armed with a
// store's lock held, and the registry lock is taken before those.
std::mutex g_timersMu;
// Empty until setKvTimerExecutor is called; timerExecutor() then falls back to the runtime's own
// executor.
std::optional<async::Executor> g_timers;

// Allocated once and not destroyed, so the map stays usable while static objects are torn down at
// exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

async::Executor timerExecutor() {
  std::lock_guard lk(g_timersMu);
  if (g_timers) return *g_timers;
  return async::Runtime::Default().NextExecutor();
}

// A value is stored as a JSON string that holds its JSON text, not as nested JSON, so the spacing
// in {"a": 1} survives a save and reload.
nlohmann::json toJson(const std::map<std::string, kvEntry>& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, e] : m) j[k] = {{"t", e.Time}, {"d", e.Data}};
  return j;
}

// One malformed entry fails the whole decode. m may already hold the entries read before it, so on
// false the caller has to discard m.
bool fromJson(const nlohmann::json& j, std::map<std::string, kvEntry>& m) {
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_object() || !v.contains("t") || !v.contains("d") || !v["t"].is_number_integer() ||
        !v["d"].is_string()) {
      return false;
    }
    m[k] = kvEntry{v["t"].get<std::int64_t>(), v["d"].get<std::string>()};
  }
  return true;
}

}  // namespace

// The hour counts convert to milliseconds: 720 h is 30 days and 336 h is 14 days.
const std::map<std::string, kvSpace>& kvSpaces() {
  static const std::map<std::string, kvSpace> spaces = {
      {"ip", {"ip_cache.dat", std::chrono::hours(720), 1024}},
      {"speedTest", {"speed_test.dat", std::chrono::hours(336), 200}},
      {"toolbox", {"toolbox.dat", milliseconds(0), 256}},
  };
  return spaces;
}

// Drops the map together with changes not yet written, so a caller that wants them kept flushes
// first. The file is read again on the next access.
void kvStore::init(const std::string& home) {
  std::lock_guard lk(mu);
  path_ = (std::filesystem::path(home) / space_.file).string();
  entries_.reset();
  dirty_ = false;
}

// The comparison is strict: an entry exactly ttl old is still live and expires one millisecond
// later. A ttl of 0 turns expiry off.
bool kvStore::expiredLocked(const kvEntry& e, std::int64_t now) const {
  return space_.ttl.count() > 0 && e.Time < now - space_.ttl.count();
}

void kvStore::armWriteBackLocked() {
  dirty_ = true;
  if (flushTimer_) return;  // a burst is written 2 s after its first change
  // Both timers draw their numbers from nextTimer_, and the increment comes first, so 0 stays free
  // to mean "no timer".
  std::uint64_t gen = flushTimer_ = ++nextTimer_;
  // The captured pointer keeps the store alive during the sleep even if the registry forgets it.
  // It requires that the store is owned by a shared_ptr.
  async::Spawn(timerExecutor(), [self = shared_from_this(), gen]() -> asio::awaitable<void> {
    co_await DefaultClock().Sleep(kWriteBack);
    {
      std::lock_guard lk(self->mu);
      // Sleeps are not cancelled, they are outdated. If timer 7 is asleep when clear() resets the
      // field and a later set() arms timer 8, timer 7 wakes, sees 8 and ends without writing.
      if (self->flushTimer_ != gen) co_return;
    }
    // flush() takes mu itself, so the lock above has to be released first. The file work goes
    // through RunBlocking to keep it off the timer executor.
    auto work = [self] { self->flush(); };
    co_await async::RunBlocking(std::move(work));
  });
}

// Taking a new number also outdates an idle timer that is still asleep. The caller holds mu.
void kvStore::startIdleTimerLocked(milliseconds after) {
  std::uint64_t gen = idleTimer_ = ++nextTimer_;
  async::Spawn(timerExecutor(), [self = shared_from_this(), gen, after]() -> asio::awaitable<void> {
    co_await DefaultClock().Sleep(after);
    {
      std::lock_guard lk(self->mu);
      if (self->idleTimer_ != gen) co_return;
    }
    auto work = [self] { self->release(); };
    co_await async::RunBlocking(std::move(work));
  });
}

bool kvStore::loadLocked() {
  if (path_.empty()) return false;
  lastAccess_ = DefaultClock().Steady();
  // One pending idle timer is enough: later accesses only move lastAccess_, and release() works
  // out how much time is left.
  if (!idleTimer_) startIdleTimerLocked(kIdle);
  if (entries_) return true;
  // Set before the read, so a missing or undecodable file counts as loaded and empty and is not
  // read again on each access.
  entries_.emplace();
  nlohmann::json j;
  if (readStoreFile(path_, j)) {
    // Decoded into a separate map so that a decode failing halfway leaves no partial entries
    // behind.
    std::map<std::string, kvEntry> m;
    if (fromJson(j, m)) *entries_ = std::move(m);
  }
  std::int64_t now = nowMs();
  bool removed = false;
  for (auto it = entries_->begin(); it != entries_->end();) {
    if (expiredLocked(it->second, now)) {
      it = entries_->erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) armWriteBackLocked();
  return true;
}

// An empty result stands for a missing key, an expired entry and a store without a path alike. A
// stored empty JSON string is different: it comes back as its two quote characters.
std::string kvStore::get(const std::string& key) {
  std::lock_guard lk(mu);
  if (!loadLocked()) return "";
  auto it = entries_->find(key);
  if (it == entries_->end()) return "";
  if (expiredLocked(it->second, nowMs())) {
    entries_->erase(it);
    armWriteBackLocked();
    return "";
  }
  return it->second.Data;
}

bool kvStore::set(const std::string& key, std::string data, std::int64_t time) {
  std::lock_guard lk(mu);
  if (!loadLocked()) return false;
  std::int64_t now = nowMs();
  if (time <= 0) time = now;
  kvEntry e{time, std::move(data)};
  // An entry too old to keep counts as handled: the call succeeds, and an earlier value under the
  // same key stays as it was.
  if (expiredLocked(e, now)) return true;
  (*entries_)[key] = std::move(e);
  // A loop, because a loaded file can hold more entries than the limit. The new entry competes
  // too, so it goes at once if it is the oldest; on equal times the smallest key goes.
  while (space_.limit > 0 && entries_->size() > static_cast<std::size_t>(space_.limit)) {
    auto oldest = std::min_element(entries_->begin(), entries_->end(),
                                   [](const auto& a, const auto& b) { return a.second.Time < b.second.Time; });
    entries_->erase(oldest);
  }
  armWriteBackLocked();
  return true;
}

std::string kvStore::list() {
  std::lock_guard lk(mu);
  if (!loadLocked()) return "[]";
  std::int64_t now = nowMs();
  bool removed = false;
  // Pointers avoid copying the values. They stay valid because erasing from a std::map leaves
  // other nodes in place and mu is held until the end.
  std::vector<std::pair<const std::string*, const kvEntry*>> live;
  for (auto it = entries_->begin(); it != entries_->end();) {
    if (expiredLocked(it->second, now)) {
      it = entries_->erase(it);
      removed = true;
    } else {
      live.emplace_back(&it->first, &it->second);
      ++it;
    }
  }
  if (removed) armWriteBackLocked();
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    if (a.second->Time != b.second->Time) return a.second->Time > b.second->Time;
    return *a.first > *b.first;
  });
  std::string out = "[";
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (i) out += ',';
    // The values are already JSON text, so joining them with commas gives a valid array without
    // parsing.
    out += live[i].second->Data;
  }
  out += ']';
  return out;
}

// writeMu is held for the whole write, so an older copy can't land on disk after a newer one. mu
// is released before the file is touched, so reads and changes go on meanwhile.
void kvStore::flush() {
  std::lock_guard wl(writeMu);
  std::unique_lock lk(mu);
  // Cleared before the write so that a change made during it arms a timer of its own. A timer
  // still asleep after a direct flush is outdated by this as well.
  flushTimer_ = 0;
  if (!dirty_ || !entries_ || path_.empty()) return;
  nlohmann::json copy = toJson(*entries_);
  std::string path = path_;
  // Cleared under the same lock as the copy: a set() during the write raises it again and is not
  // lost.
  dirty_ = false;
  lk.unlock();
  if (!writeStoreFile(path, copy)) {
    lk.lock();
    armWriteBackLocked();  // retried every 2 s until it succeeds
  }
}

void kvStore::release() {
  // Called before mu is taken, because flush() locks it too.
  flush();
  std::lock_guard lk(mu);
  idleTimer_ = 0;
  auto idle = std::chrono::duration_cast<milliseconds>(DefaultClock().Steady() - lastAccess_);
  auto remaining = kIdle - idle;
  // Last used 50 s ago leaves 130 s to sleep. Idle for 200 s but still dirty gives -20 s, which
  // the max below raises to 2 s, time for the write to be retried.
  if (remaining.count() > 0 || dirty_) {
    startIdleTimerLocked(std::max(remaining, kWriteBack));
    return;
  }
  entries_.reset();
}

void kvStore::clear() {
  // Waits for a write in progress, which would otherwise put the file back after the delete.
  std::lock_guard wl(writeMu);
  std::string path;
  {
    std::lock_guard lk(mu);
    flushTimer_ = 0;
    entries_.reset();
    dirty_ = false;
    path = path_;
  }
  std::error_code ignored;  // a failure to delete is ignored; memory is emptied anyway
  if (!path.empty()) std::filesystem::remove(path, ignored);
}

bool kvStore::loaded() {
  std::lock_guard lk(mu);
  return entries_.has_value();
}

void InitKvStore(const std::string& home) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (const auto& [name, space] : kvSpaces()) {
    auto& s = r.stores[name];
    // An existing store object is kept, so pointers handed out earlier see the new home too.
    if (!s) s = std::make_shared<kvStore>(name, space);
    s->init(home);
  }
}

void FlushKvStore() {
  // The pointers are copied out so that the registry lock isn't held during file writes.
  std::vector<std::shared_ptr<kvStore>> all;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (auto& [_, s] : r.stores) all.push_back(s);
  }
  for (auto& s : all) s->flush();
}

void setKvTimerExecutor(async::Executor ex) {
  std::lock_guard lk(g_timersMu);
  g_timers = std::move(ex);
}

std::shared_ptr<kvStore> kvStoreOf(const std::string& name) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.stores.find(name);
  return it == r.stores.end() ? nullptr : it->second;
}

void resetKvStoresForTest() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.stores.clear();
}

namespace {

struct kvParams {
  std::string ns, key;
  std::optional<std::string> data;  // the value's raw JSON text
  std::int64_t time = 0;
};

// The exact text of a top-level member's value in a JSON object that is
// already known to be valid; the last occurrence wins, as for any decoder.
std::optional<std::string> rawMember(std::string_view t, std::string_view want) {
  // The value is cut out of the text because printing the parsed JSON would lose its spacing. The
  // lambdas below share i as their cursor.
  std::size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  auto skipString = [&] {  // from the opening quote to just past the closing one
    for (++i; i < t.size() && t[i] != '"'; ++i) {
      // Skips the escaped character, so the \" inside "a\"b" doesn't end the string.
      if (t[i] == '\\') ++i;
    }
    ++i;
  };
  auto skipValue = [&] {
    if (t[i] == '"') return skipString();
    if (t[i] == '{' || t[i] == '[') {
      int depth = 0;
      while (i < t.size()) {
        char c = t[i];
        // Strings inside a container are skipped whole, so a brace in them isn't counted: in {"a":
        // "}"} the depth goes to 1 and only the last brace brings it to 0.
        if (c == '"') {
          skipString();
          continue;
        }
        ++i;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return;
      }
      return;
    }
    // A number, true, false or null ends at a comma, brace or space. A closing bracket needs no
    // test, since arrays are consumed whole above.
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
           t[i] != '\r') {
      ++i;
    }
  };
  std::optional<std::string> found;
  ws();
  if (i >= t.size() || t[i] != '{') return found;
  ++i;
  for (;;) {
    ws();
    if (i >= t.size() || t[i] != '"') return found;
    std::size_t ks = i;
    skipString();
    std::string key = nlohmann::json::parse(t.substr(ks, i - ks)).get<std::string>();
    ws();
    ++i;  // the colon
    ws();
    std::size_t vs = i;
    skipValue();
    if (key == want) found = std::string(t.substr(vs, i - vs));
    ws();
    if (i >= t.size() || t[i] != ',') return found;
    ++i;
  }
}

// Returns the parameters with their store, or no store when the JSON is
// invalid or the key empty.
std::pair<kvParams, std::shared_ptr<kvStore>> parseKvParams(const std::string& text) {
  kvParams p;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {p, nullptr};
  if (auto it = j.find("ns"); it != j.end() && it->is_string()) p.ns = it->get<std::string>();
  if (auto it = j.find("key"); it != j.end() && it->is_string()) p.key = it->get<std::string>();
  // A fraction or a string leaves the time at 0, which set() replaces with the current time.
  if (auto it = j.find("time"); it != j.end() && it->is_number_integer()) p.time = it->get<std::int64_t>();
  // An absent member leaves data empty, and the set is refused; an explicit null is stored as the
  // text null.
  if (j.contains("data")) p.data = rawMember(text, "data");
  if (p.key.empty()) return {p, nullptr};
  return {p, kvStoreOf(p.ns)};
}

}  // namespace

std::string HandleStoreGet(const std::string& data) {
  auto [p, s] = parseKvParams(data);
  return s ? s->get(p.key) : "";
}

bool HandleStoreSet(const std::string& data) {
  auto [p, s] = parseKvParams(data);
  if (!s || !p.data) return false;
  return s->set(p.key, std::move(*p.data), p.time);
}

// The call's text is the bare space name here and in HandleStoreClear, not a JSON object as for
// get and set.
std::string HandleStoreList(const std::string& data) {
  auto s = kvStoreOf(data);
  return s ? s->list() : "[]";
}

bool HandleStoreClear(const std::string& data) {
  auto s = kvStoreOf(data);
  if (!s) return false;
  s->clear();
  return true;
}

void installStoreHandlers() {
  registerHandler("storeGet", [](const Call& c) -> asio::awaitable<void> {
    c.answer(HandleStoreGet(c.text()));
    co_return;
  });
  registerHandler("storeSet", [](const Call& c) -> asio::awaitable<void> {
    c.answer(HandleStoreSet(c.text()));
    co_return;
  });
  registerHandler("storeList", [](const Call& c) -> asio::awaitable<void> {
    c.answer(HandleStoreList(c.text()));
    co_return;
  });
  registerHandler("storeClear", [](const Call& c) -> asio::awaitable<void> {
    c.answer(HandleStoreClear(c.text()));
    co_return;
  });
}

}  // namespace bk::core
