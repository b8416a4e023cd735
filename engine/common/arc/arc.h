// ARC: a key-value cache with adaptive replacement (Megiddo and Modha,
// 2003). T1 holds entries requested once, T2 those requested at least
// twice; B1 and B2 remember the keys dropped from each (ghosts), and the
// target p moves towards the list whose ghosts are asked for again. Each
// entry carries an expiry second that the cache stores and reports but never
// enforces. One mutex guards the cache.
#pragma once

#include "engine/common/clock/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace bk::arc {

template <class K, class V, class Hash = std::hash<K>>
class ARC {
 public:
  explicit ARC(int64_t size) : c_(size) {}
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    if (e == nullptr || e->ghost) return std::nullopt;
    return e->value;
  }

  // The value with its expiry, expired or not.
  std::optional<std::pair<V, SysTime>> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    if (e == nullptr || e->ghost) return std::nullopt;
    return std::pair<V, SysTime>(e->value, SysTime(std::chrono::seconds(e->expires)));
  }

  void SetWithExpire(const K& key, V value, SysTime expires) {
    std::lock_guard lock(mu_);
    int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry& e = it->second;
      if (e.ghost) ++len_;
      e.value = std::move(value);
      e.ghost = false;
      e.expires = exp;
      Req(e);
      return;
    }
    ++len_;
    auto [ins, _] = cache_.emplace(key, Entry{key, std::move(value), nullptr, {}, false, exp});
    Req(ins->second);
  }

  int64_t Len() {
    std::lock_guard lock(mu_);
    return len_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    p_ = 0;
    t1_.clear();
    b1_.clear();
    t2_.clear();
    b2_.clear();
    len_ = 0;
    cache_.clear();
  }

  // For tests: the target and the list sizes.
  struct Shape {
    int64_t p, t1, b1, t2, b2;
  };
  Shape GetShape() {
    std::lock_guard lock(mu_);
    return {p_, Size(t1_), Size(b1_), Size(t2_), Size(b2_)};
  }

 private:
  struct Entry;
  using List = std::list<Entry*>;

  struct Entry {
    K key;
    V value;
    List* ll;
    typename List::iterator el;
    bool ghost;
    int64_t expires;
  };

  static int64_t Size(const List& l) { return static_cast<int64_t>(l.size()); }

  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Req(it->second);
    return &it->second;
  }

  void SetMRU(Entry& e, List& l) {
    if (e.ll != nullptr) e.ll->erase(e.el);
    l.push_front(&e);
    e.ll = &l;
    e.el = l.begin();
  }

  void Req(Entry& e) {
    if (e.ll == &t1_ || e.ll == &t2_) {
      SetMRU(e, t2_);
    } else if (e.ll == &b1_) {
      int64_t delta = Size(b2_) > Size(b1_) ? Size(b2_) / Size(b1_) : 1;
      p_ = std::min(p_ + delta, c_);
      Replace(e);
      SetMRU(e, t2_);
    } else if (e.ll == &b2_) {
      int64_t delta = Size(b1_) > Size(b2_) ? Size(b1_) / Size(b2_) : 1;
      p_ = std::max<int64_t>(p_ - delta, 0);
      Replace(e);
      SetMRU(e, t2_);
    } else {
      int64_t l1 = Size(t1_) + Size(b1_);
      int64_t total = l1 + Size(t2_) + Size(b2_);
      if (l1 == c_) {
        if (Size(t1_) < c_) {
          DelLRU(b1_);
          Replace(e);
        } else {
          DelLRU(t1_);
        }
      } else if (l1 < c_ && total >= c_) {
        if (total == 2 * c_) DelLRU(b2_);
        Replace(e);
      }
      SetMRU(e, t1_);
    }
  }

  void Replace(const Entry& x) {
    if (!t1_.empty() && (Size(t1_) > p_ || (x.ll == &b2_ && Size(t1_) == p_))) {
      MakeGhost(*t1_.back(), b1_);
    } else if (!t2_.empty()) {
      MakeGhost(*t2_.back(), b2_);
    }
  }

  void MakeGhost(Entry& e, List& to) {
    if (!e.ghost) --len_;
    e.ghost = true;
    e.value = V{};
    SetMRU(e, to);
  }

  void DelLRU(List& l) {
    if (l.empty()) return;
    Entry* e = l.back();
    l.pop_back();
    if (!e->ghost) --len_;
    K key = e->key;
    cache_.erase(key);
  }

  std::mutex mu_;
  int64_t p_ = 0;
  int64_t c_;
  List t1_, b1_, t2_, b2_;  // front: most recent
  int64_t len_ = 0;
  std::unordered_map<K, Entry, Hash> cache_;
};

}  // namespace bk::arc
