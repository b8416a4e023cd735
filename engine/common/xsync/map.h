// Map: a concurrent hash map whose lookups take no lock and never wait.
//
// Each root bucket of the table heads a chain of 64-byte buckets holding up
// to five entries each; a writer locks only the root of its chain. Entries
// never change once published: a replacement publishes a new entry, so a
// reader always sees a key with its own value. The table doubles when a
// chain is full and the map holds more than 3.75 entries per root bucket,
// and halves when a delete empties a bucket while the map is nearly empty.
// Writers that meet a resize help to move chains, then wait for its end.
//
// Memory of replaced entries and dropped tables is reclaimed through epochs
// (epoch.h): every operation pins the calling thread while it holds raw
// pointers.
#pragma once

#include "engine/common/maphash/maphash.h"
#include "engine/common/xsync/epoch.h"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bk::xsync {

// How many writers at most join the owner of a resize to move chains:
// clamp(processors - 1, 1, 31) unless set. Tests set it to stay independent
// of the machine.
int ResizeHelperLimit();
// Returns the previous limit; values are clamped to 1..31.
int SetResizeHelperLimit(int limit);

namespace detail {

constexpr uint64_t kSlotMask = 0x8080808080ULL;
constexpr int kEntriesPerBucket = 5;
constexpr std::size_t kMinTableLen = 32;
constexpr uint64_t kResizeFlag = 0x20;

inline uint64_t Fold(uint64_t a, uint64_t b) {
  __uint128_t p = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}
inline uint64_t HashUint64(uint64_t key, uint64_t seed) {
  uint64_t x = key ^ seed;
  x = Fold(x, 0x2d358dccaa6c78a5ULL);
  return Fold(x, 0x8bb84b93962eacc9ULL);
}

template <class K>
constexpr bool kIntKey = std::is_integral_v<K> && !std::is_same_v<K, bool> && !std::is_same_v<K, char>;

template <class K>
uint64_t HashKey(const K& key, uint64_t seed) {
  if constexpr (kIntKey<K>) {
    return HashUint64(static_cast<uint64_t>(key), seed);
  } else {
    return maphash::Comparable(seed, key);
  }
}

inline uint64_t H1(uint64_t h) { return h >> 7; }
inline uint8_t H2(uint64_t h) { return static_cast<uint8_t>(0x80 | (h & 0x7f)); }
inline uint64_t Broadcast(uint8_t b) { return 0x0101010101010101ULL * b; }
inline uint64_t MarkZeroBytes(uint64_t w) {
  return (w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL;
}
inline int FirstMarkedByteIndex(uint64_t w) { return __builtin_ctzll(w) >> 3; }
inline uint64_t SetByte(uint64_t w, uint8_t b, int i) {
  return (w & ~(0xffULL << (i * 8))) | (static_cast<uint64_t>(b) << (i * 8));
}

// A lock of four bytes, so that a bucket stays one cache line. Waiters
// sleep on the word after a short spin.
class TinyMutex {
 public:
  void lock() {
    uint32_t c = 0;
    if (s_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < 64; ++i) {
      c = 0;
      if (s_.load(std::memory_order_relaxed) == 0 &&
          s_.compare_exchange_weak(c, 1, std::memory_order_acquire)) {
        return;
      }
    }
    while (s_.exchange(2, std::memory_order_acquire) != 0) s_.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    if (s_.exchange(0, std::memory_order_release) == 2) s_.notify_one();
  }

 private:
  std::atomic<uint32_t> s_{0};
};

}  // namespace detail

template <class K, class V>
class Map {
  struct Entry {
    K key;
    V value;
  };

  struct alignas(64) Bucket {
    std::atomic<uint64_t> tags{0};
    std::atomic<Entry*> entries[detail::kEntriesPerBucket]{};
    std::atomic<Bucket*> next{nullptr};
    detail::TinyMutex mu;
  };
  static_assert(sizeof(Bucket) == 64);

  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };

  struct Table {
    Table(std::size_t n, uint64_t s)
        : len(n),
          buckets(new Bucket[n]),
          stripes(std::clamp<std::size_t>(n >> 10, 8, 32)),
          size(new Stripe[stripes]),
          seed(s) {}
    ~Table() {
      for (std::size_t i = 0; i < len; ++i) {
        Bucket* b = buckets[i].next.load(std::memory_order_relaxed);
        while (b != nullptr) {
          Bucket* n = b->next.load(std::memory_order_relaxed);
          delete b;
          b = n;
        }
      }
      delete[] buckets;
      delete[] size;
    }
    // Frees the entries too: for a table whose entries were not moved on.
    void DeleteEntries() {
      for (std::size_t i = 0; i < len; ++i) {
        for (Bucket* b = &buckets[i]; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
          for (auto& e : b->entries) delete e.load(std::memory_order_relaxed);
        }
      }
    }
    void AddSize(std::size_t root, int64_t d) { size[root & (stripes - 1)].c.fetch_add(d); }
    int64_t SumSize() const {
      int64_t s = 0;
      for (std::size_t i = 0; i < stripes; ++i) s += size[i].c.load();
      return s;
    }

    const std::size_t len;
    Bucket* const buckets;
    const std::size_t stripes;
    Stripe* const size;
    const uint64_t seed;
  };

  enum class Hint { kGrow = 0, kShrink = 1, kClear = 2 };

 public:
  enum class ComputeOp { kCancel, kUpdate, kDelete };

  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    Table* t = table_.load();
    if (t == nullptr) return;
    t->DeleteEntries();
    delete t;
  }

  std::optional<V> Load(const K& key) {
    epoch::Guard g;
    Table* t = Init();
    if (Entry* e = Find(t, key, detail::HashKey(key, t->seed))) return e->value;
    return std::nullopt;
  }

  void Store(const K& key, V value) {
    epoch::Guard g;
    Init();
    for (;;) {
      Table* t = table_.load();
      uint64_t h = detail::HashKey(key, t->seed);
      std::size_t idx = detail::H1(h) & (t->len - 1);
      Bucket* root = &t->buckets[idx];
      if (!LockRoot(t, root)) continue;
      Walk w = WalkChain(root, key, detail::H2(h));
      if (w.found != nullptr) {
        Entry* old = w.found->entries[w.found_slot].load();
        w.found->entries[w.found_slot].store(new Entry{key, std::move(value)});
        root->mu.unlock();
        epoch::RetireObject(old);
        return;
      }
      if (w.empty != nullptr) {
        Insert(w.empty, w.empty_slot, detail::H2(h), new Entry{key, std::move(value)});
        root->mu.unlock();
        t->AddSize(idx, 1);
        return;
      }
      if (OverGrowLimit(t)) {
        root->mu.unlock();
        Resize(t, Hint::kGrow);
        continue;
      }
      Append(w.last, detail::H2(h), new Entry{key, std::move(value)});
      root->mu.unlock();
      t->AddSize(idx, 1);
      return;
    }
  }

  // The value in the map and true, or the given value (now stored) and false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return DoCompute(
        key,
        [&](const V* old) -> std::pair<V, ComputeOp> {
          if (old != nullptr) return {*old, ComputeOp::kCancel};
          return {std::move(value), ComputeOp::kUpdate};
        },
        false);
  }

  // As LoadOrStore, but make() builds the value, only when the key is absent.
  // It runs with the chain locked and must not use this map.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& make) {
    return DoCompute(
        key,
        [&](const V* old) -> std::pair<V, ComputeOp> {
          if (old != nullptr) return {*old, ComputeOp::kCancel};
          return {make(), ComputeOp::kUpdate};
        },
        false);
  }

  std::optional<V> LoadAndDelete(const K& key) {
    auto [v, loaded] = DoCompute(
        key, [](const V* old) -> std::pair<V, ComputeOp> { return {old ? *old : V{}, ComputeOp::kDelete}; },
        true);
    if (!loaded) return std::nullopt;
    return std::move(v);
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // Visits entries with no lock held, so the visitor may use this map. Each
  // chain is seen as it was when visited; a key is visited at most once.
  template <class F>
  void Range(F&& visit) {
    epoch::Guard g;
    Table* t = Init();
    // Chains of up to 16 buckets are collected without allocating.
    boost::container::small_vector<Entry*, 16 * detail::kEntriesPerBucket> list;
    for (std::size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      root->mu.lock();
      for (Bucket* b = root; b != nullptr; b = b->next.load()) {
        for (auto& slot : b->entries) {
          if (Entry* e = slot.load()) list.push_back(e);
        }
      }
      root->mu.unlock();
      for (Entry* e : list) {
        if (!visit(std::as_const(e->key), std::as_const(e->value))) return;
      }
      list.clear();
    }
  }

  // Exact with no write in flight; may lag concurrent writes.
  int64_t Size() {
    epoch::Guard g;
    return Init()->SumSize();
  }

  void Clear() {
    epoch::Guard g;
    Resize(Init(), Hint::kClear);
  }

  struct Stats {
    std::size_t root_buckets = 0;
    std::size_t total_buckets = 0;
    std::size_t empty_buckets = 0;
    std::size_t stripes = 0;
    int64_t size = 0;
    uint64_t seed = 0;
    // The most writers seen helping one resize at once.
    int max_helpers = 0;
  };
  // A walk of the current table, for tests and diagnostics.
  Stats GetStats() {
    epoch::Guard g;
    Table* t = Init();
    Stats s;
    s.root_buckets = t->len;
    s.stripes = t->stripes;
    s.seed = t->seed;
    s.size = t->SumSize();
    s.max_helpers = max_helpers_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      root->mu.lock();
      for (Bucket* b = root; b != nullptr; b = b->next.load()) {
        ++s.total_buckets;
        if (b->tags.load() == 0) ++s.empty_buckets;
      }
      root->mu.unlock();
    }
    return s;
  }

  // The root bucket index of key in the current table.
  std::size_t RootIndex(const K& key) {
    epoch::Guard g;
    Table* t = Init();
    return detail::H1(detail::HashKey(key, t->seed)) & (t->len - 1);
  }

 private:
  struct Walk {
    Bucket* found = nullptr;
    int found_slot = 0;
    Bucket* empty = nullptr;
    int empty_slot = 0;
    Bucket* last = nullptr;
  };

  Table* Init() {
    Table* t = table_.load();
    if (t != nullptr) return t;
    std::call_once(init_once_, [this] { table_.store(new Table(detail::kMinTableLen, maphash::MakeSeed())); });
    return table_.load();
  }

  static Entry* Probe(Bucket* b, const K& key, uint8_t tag, int* slot) {
    uint64_t marks = detail::MarkZeroBytes(b->tags.load() ^ detail::Broadcast(tag)) & detail::kSlotMask;
    while (marks != 0) {
      int i = detail::FirstMarkedByteIndex(marks);
      Entry* e = b->entries[i].load();
      if (e != nullptr && e->key == key) {
        if (slot) *slot = i;
        return e;
      }
      marks &= marks - 1;
    }
    return nullptr;
  }

  static Entry* Find(Table* t, const K& key, uint64_t h) {
    uint8_t tag = detail::H2(h);
    for (Bucket* b = &t->buckets[detail::H1(h) & (t->len - 1)]; b != nullptr; b = b->next.load()) {
      if (Entry* e = Probe(b, key, tag, nullptr)) return e;
    }
    return nullptr;
  }

  static Walk WalkChain(Bucket* root, const K& key, uint8_t tag) {
    Walk w;
    for (Bucket* b = root; b != nullptr; b = b->next.load()) {
      int slot = 0;
      if (Probe(b, key, tag, &slot) != nullptr) {
        w.found = b;
        w.found_slot = slot;
        return w;
      }
      if (w.empty == nullptr) {
        uint64_t free = ~b->tags.load() & detail::kSlotMask;
        if (free != 0) {
          w.empty = b;
          w.empty_slot = detail::FirstMarkedByteIndex(free);
        }
      }
      w.last = b;
    }
    return w;
  }

  // Tag first, then the entry: a reader that sees the tag alone skips it.
  static void Insert(Bucket* b, int slot, uint8_t tag, Entry* e) {
    b->tags.store(detail::SetByte(b->tags.load(), tag, slot));
    b->entries[slot].store(e);
  }

  static void Append(Bucket* last, uint8_t tag, Entry* e) {
    auto* nb = new Bucket();
    nb->tags.store(tag, std::memory_order_relaxed);
    nb->entries[0].store(e, std::memory_order_relaxed);
    last->next.store(nb);
  }

  static bool OverGrowLimit(Table* t) {
    auto limit = static_cast<int64_t>(static_cast<double>(t->len) * 5.0 * 0.75);
    return t->SumSize() > limit;
  }

  // Locks root of t for a write. False (and unlocked) when a resize runs or
  // t is no longer current; the caller starts again.
  bool LockRoot(Table* t, Bucket* root) {
    root->mu.lock();
    uint64_t ctl = ctl_.load();
    if ((ctl & detail::kResizeFlag) != 0) {
      root->mu.unlock();
      HelpResize(ctl >> 5);
      return false;
    }
    if (table_.load() != t) {
      root->mu.unlock();
      return false;
    }
    return true;
  }

  // fn(old or nullptr) gives (new value, op); it runs at most once, with the
  // chain locked.
  template <class F>
  std::pair<V, bool> DoCompute(const K& key, F&& fn, bool load_and_delete) {
    epoch::Guard g;
    Init();
    for (;;) {
      Table* t = table_.load();
      uint64_t h = detail::HashKey(key, t->seed);
      Entry* seen = Find(t, key, h);
      if (!load_and_delete && seen != nullptr) return {seen->value, true};
      if (load_and_delete && seen == nullptr) return {V{}, false};

      std::size_t idx = detail::H1(h) & (t->len - 1);
      Bucket* root = &t->buckets[idx];
      if (!LockRoot(t, root)) continue;
      Walk w = WalkChain(root, key, detail::H2(h));
      if (w.found != nullptr) {
        Entry* old = w.found->entries[w.found_slot].load();
        auto [nv, op] = fn(&old->value);
        switch (op) {
          case ComputeOp::kCancel:
            root->mu.unlock();
            return {old->value, true};
          case ComputeOp::kUpdate:
            w.found->entries[w.found_slot].store(new Entry{key, std::move(nv)});
            root->mu.unlock();
            // old stays valid for this pinned thread after retiring.
            epoch::RetireObject(old);
            return {old->value, true};
          case ComputeOp::kDelete: {
            uint64_t m = detail::SetByte(w.found->tags.load(), 0, w.found_slot);
            w.found->tags.store(m);
            w.found->entries[w.found_slot].store(nullptr);
            root->mu.unlock();
            t->AddSize(idx, -1);
            epoch::RetireObject(old);
            if (m == 0) Resize(t, Hint::kShrink);
            return {old->value, true};
          }
        }
      }
      if (w.empty == nullptr && OverGrowLimit(t)) {
        root->mu.unlock();
        Resize(t, Hint::kGrow);
        continue;
      }
      auto [nv, op] = fn(nullptr);
      if (op != ComputeOp::kUpdate) {
        root->mu.unlock();
        return {V{}, false};
      }
      auto* e = new Entry{key, std::move(nv)};
      if (w.empty != nullptr) {
        Insert(w.empty, w.empty_slot, detail::H2(h), e);
      } else {
        Append(w.last, detail::H2(h), e);
      }
      root->mu.unlock();
      t->AddSize(idx, 1);
      return {e->value, false};
    }
  }

  void Resize(Table* tbl, Hint hint) {
    if (hint == Hint::kShrink) {
      if (tbl->len == detail::kMinTableLen ||
          tbl->SumSize() > static_cast<int64_t>((tbl->len * detail::kEntriesPerBucket) / 128)) {
        return;
      }
    }
    uint64_t ctl = ctl_.load();
    uint64_t seq = ctl >> 5;
    if ((ctl & detail::kResizeFlag) != 0) {
      HelpResize(seq);
      return;
    }
    uint64_t expected = seq << 5;
    if (!ctl_.compare_exchange_strong(expected, (seq + 1) << 5)) {
      HelpResize(seq);
      return;
    }
    Table* cur = table_.load();
    std::size_t n = cur->len;
    Table* nt = nullptr;
    switch (hint) {
      case Hint::kGrow:
        nt = new Table(n * 2, cur->seed);
        break;
      case Hint::kShrink:
        if (n > detail::kMinTableLen &&
            cur->SumSize() <= static_cast<int64_t>((n * detail::kEntriesPerBucket) / 128)) {
          nt = new Table(n / 2, cur->seed);
        } else {
          std::lock_guard lock(resize_mu_);
          ctl_.store((seq + 2) << 5);
          resize_cond_.notify_all();
          return;
        }
        break;
      case Hint::kClear:
        nt = new Table(detail::kMinTableLen, maphash::MakeSeed());
        break;
      default:
        fmt::print(stderr, "unexpected resize hint: {}\n", static_cast<int>(hint));
        std::abort();
    }
    if (hint != Hint::kClear) {
      resize_idx_.store(0);
      next_table_.store(nt);
      Transfer(cur, nt);
    }
    while ((ctl_.load() & 0x1f) != 0) std::this_thread::yield();
    table_.store(nt);
    next_table_.store(nullptr);
    {
      std::lock_guard lock(resize_mu_);
      for (;;) {
        uint64_t busy = (seq + 1) << 5;
        if (ctl_.compare_exchange_strong(busy, (seq + 2) << 5)) break;
        std::this_thread::yield();
      }
      resize_cond_.notify_all();
    }
    if (hint == Hint::kClear) {
      // A write that passed its checks just before the clear may still be
      // landing in the dropped table; wait it out before retiring the
      // entries along with the table.
      for (std::size_t i = 0; i < cur->len; ++i) {
        cur->buckets[i].mu.lock();
        cur->buckets[i].mu.unlock();
      }
      epoch::Retire(cur, [](void* p) {
        auto* t = static_cast<Table*>(p);
        t->DeleteEntries();
        delete t;
      });
    } else {
      // The entries live on in the new table.
      epoch::RetireObject(cur);
    }
  }

  void HelpResize(uint64_t seq) {
    for (;;) {
      Table* t = table_.load();
      Table* nt = next_table_.load();
      if ((ctl_.load() >> 5) != seq) return;
      if (nt == nullptr || nt == t) {
        std::this_thread::yield();
        continue;
      }
      int limit = ResizeHelperLimit();
      for (;;) {
        uint64_t ctl = ctl_.load();
        if ((ctl >> 5) != seq || static_cast<int>(ctl & 0x1f) >= limit) break;
        if (ctl_.compare_exchange_weak(ctl, ctl + 1)) {
          int helpers = static_cast<int>((ctl + 1) & 0x1f);
          int seen = max_helpers_.load(std::memory_order_relaxed);
          while (helpers > seen && !max_helpers_.compare_exchange_weak(seen, helpers, std::memory_order_relaxed)) {
          }
          // Joined: the resize cannot end now, so tables that are still in
          // place belong to it and not to an earlier one.
          if (table_.load() == t && next_table_.load() == nt) Transfer(t, nt);
          ctl_.fetch_sub(1);
          break;
        }
      }
      WaitForResize();
      return;
    }
  }

  void WaitForResize() {
    std::unique_lock lock(resize_mu_);
    resize_cond_.wait(lock, [&] { return (ctl_.load() & detail::kResizeFlag) == 0; });
  }

  void Transfer(Table* old, Table* nt) {
    std::size_t copy_len = std::min(old->len, nt->len);
    std::size_t chunk = std::max<std::size_t>((old->len >> 3) / static_cast<std::size_t>(ResizeHelperLimit()), 64);
    for (;;) {
      std::size_t end = resize_idx_.fetch_add(chunk) + chunk;
      std::size_t start = end - chunk;
      if (start >= copy_len) return;
      end = std::min(end, copy_len);
      int64_t moved = 0;
      for (std::size_t i = start; i < end; ++i) {
        for (std::size_t j = i; j < old->len; j += copy_len) moved += TransferBucket(&old->buckets[j], nt);
      }
      nt->size[start & (nt->stripes - 1)].c.fetch_add(moved);
    }
  }

  // Nobody reads nt before it is published, and each of its chains is
  // written by one task only, so plain stores suffice there.
  static int64_t TransferBucket(Bucket* old_root, Table* nt) {
    old_root->mu.lock();
    int64_t n = 0;
    for (Bucket* b = old_root; b != nullptr; b = b->next.load()) {
      for (auto& slot : b->entries) {
        Entry* e = slot.load();
        if (e == nullptr) continue;
        uint64_t h = detail::HashKey(e->key, nt->seed);
        AppendToBucket(detail::H2(h), e, &nt->buckets[detail::H1(h) & (nt->len - 1)]);
        ++n;
      }
    }
    old_root->mu.unlock();
    return n;
  }

  static void AppendToBucket(uint8_t tag, Entry* e, Bucket* root) {
    Bucket* b = root;
    for (;;) {
      for (int i = 0; i < detail::kEntriesPerBucket; ++i) {
        if (b->entries[i].load(std::memory_order_relaxed) == nullptr) {
          b->tags.store(detail::SetByte(b->tags.load(std::memory_order_relaxed), tag, i), std::memory_order_relaxed);
          b->entries[i].store(e, std::memory_order_relaxed);
          return;
        }
      }
      Bucket* next = b->next.load(std::memory_order_relaxed);
      if (next == nullptr) break;
      b = next;
    }
    auto* nb = new Bucket();
    nb->tags.store(tag, std::memory_order_relaxed);
    nb->entries[0].store(e, std::memory_order_relaxed);
    b->next.store(nb, std::memory_order_relaxed);
  }

  std::once_flag init_once_;
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  std::atomic<uint64_t> ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<std::size_t> resize_idx_{0};
  std::atomic<int> max_helpers_{0};
};

}  // namespace bk::xsync
