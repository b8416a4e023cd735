// LruCache: a key-value cache in least-recently-used order with an optional
// size limit, per-entry expiry in whole wall-clock seconds, optional refresh
// of the expiry on reads and a stale mode in which expired entries stay
// readable. Expiry is tested lazily on reads and stores; there is no
// background task. One mutex guards the cache, and callbacks run under it.
#pragma once

#include "engine/common/clock/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace bk::lru {

struct Settings {
  int64_t max_age = 0;  // seconds; 0 or less: no expiry by time
  int64_t max_size = 0;  // 0 or less: no limit
  bool update_age_on_get = false;
  bool stale_return = false;
};

using Option = std::function<void(Settings&)>;

inline Option WithAge(int64_t seconds) {
  return [seconds](Settings& s) { s.max_age = seconds; };
}
inline Option WithSize(int64_t n) {
  return [n](Settings& s) { s.max_size = n; };
}
inline Option WithUpdateAgeOnGet() {
  return [](Settings& s) { s.update_age_on_get = true; };
}
inline Option WithStale(bool stale) {
  return [stale](Settings& s) { s.stale_return = stale; };
}

inline int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(DefaultClock().Now().time_since_epoch()).count();
}
inline SysTime FromUnix(int64_t s) { return SysTime(std::chrono::seconds(s)); }

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;

  LruCache(std::initializer_list<Option> options = {}) {
    for (const auto& o : options) o(s_);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Called for every entry that leaves by deletion, expiry or eviction.
  void SetEvictCallback(EvictCallback cb) {
    std::lock_guard lock(mu_);
    on_evict_ = std::move(cb);
  }

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    if (e == nullptr) return std::nullopt;
    return e->value;
  }

  // The value with its expiry (the Unix epoch for an entry without one).
  std::optional<std::pair<V, SysTime>> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    if (e == nullptr) return std::nullopt;
    return std::pair<V, SysTime>(e->value, FromUnix(e->expires));
  }

  // The present value and true, or the constructed one (now stored) and false.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& make) {
    std::lock_guard lock(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    V v = make();
    SetLocked(key, v, DefaultExpiry());
    return {std::move(v), false};
  }

  // Whether the key is held; no expiry test, no change of order.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return index_.count(key) != 0;
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    SetLocked(key, std::move(value), DefaultExpiry());
  }

  void SetWithExpire(const K& key, V value, SysTime expires) {
    std::lock_guard lock(mu_);
    SetLocked(key, std::move(value), std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) DeleteElement(it->second);
  }

  // fn(old, loaded) gives (new value, remove). Returns the stored value and
  // true, or (zero value, false) when fn asked for removal.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    bool loaded = e != nullptr;
    V old = loaded ? e->value : V{};
    auto [nv, remove] = fn(std::move(old), loaded);
    if (remove) {
      if (loaded) {
        auto it = index_.find(key);
        if (it != index_.end()) DeleteElement(it->second);
      }
      return {V{}, false};
    }
    SetLocked(key, nv, DefaultExpiry());
    return {std::move(nv), true};
  }

  // Replaces target's entries with copies of this cache's, keeping their
  // order and expiries; target keeps its options.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::lock_guard lock(mu_);
    std::lock_guard tlock(target.mu_);
    target.list_.clear();
    target.index_.clear();
    for (const Entry& e : list_) {
      target.list_.push_back(e);
      target.index_[e.key] = std::prev(target.list_.end());
    }
  }

  void Clear() {
    std::lock_guard lock(mu_);
    list_.clear();
    index_.clear();
  }

  std::size_t Len() {
    std::lock_guard lock(mu_);
    return list_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;
  };
  using Iter = typename std::list<Entry>::iterator;

  int64_t DefaultExpiry() const { return s_.max_age > 0 ? NowUnix() + s_.max_age : 0; }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Iter node = it->second;
    if (!s_.stale_return && s_.max_age > 0 && NowUnix() >= node->expires) {
      DeleteElement(node);
      MaybeDeleteOldest();
      return nullptr;
    }
    list_.splice(list_.end(), list_, node);
    if (s_.max_age > 0 && s_.update_age_on_get) node->expires = NowUnix() + s_.max_age;
    return &*node;
  }

  void SetLocked(const K& key, V value, int64_t expires) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      Iter node = it->second;
      list_.splice(list_.end(), list_, node);
      node->value = std::move(value);
      node->expires = expires;
    } else {
      list_.push_back(Entry{key, std::move(value), expires});
      index_.emplace(key, std::prev(list_.end()));
      if (s_.max_size > 0 && static_cast<int64_t>(list_.size()) > s_.max_size) DeleteElement(list_.begin());
    }
    MaybeDeleteOldest();
  }

  // Stops at the first front entry that has not expired.
  void MaybeDeleteOldest() {
    if (s_.stale_return || s_.max_age <= 0) return;
    int64_t now = NowUnix();
    while (!list_.empty() && now >= list_.front().expires) DeleteElement(list_.begin());
  }

  void DeleteElement(Iter node) {
    Entry e = std::move(*node);
    list_.erase(node);
    index_.erase(e.key);
    if (on_evict_) on_evict_(e.key, e.value);
  }

  Settings s_;
  std::mutex mu_;
  std::unordered_map<K, Iter, Hash> index_;
  std::list<Entry> list_;  // front: least recently used
  EvictCallback on_evict_;
};

}  // namespace bk::lru
