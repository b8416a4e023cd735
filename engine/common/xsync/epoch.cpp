#include "engine/common/xsync/epoch.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace bk::xsync::epoch {
namespace {

// One per thread that ever pinned; records are reused, never freed, so the
// advancing scan can walk the list without a lock.
struct alignas(64) Record {
  // 0 while unpinned, epoch * 2 + 1 while pinned.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> in_use{true};
  Record* next = nullptr;
};

struct Retired {
  void* p;
  void (*del)(void*);
  uint64_t epoch;
};

std::atomic<uint64_t> g_epoch{2};
std::atomic<Record*> g_records{nullptr};
std::atomic<std::size_t> g_pending{0};

// Retired objects of threads that have exited.
std::mutex& OrphanMu() {
  static std::mutex mu;
  return mu;
}
std::vector<Retired>& Orphans() {
  static auto* v = new std::vector<Retired>();
  return *v;
}

Record* Acquire() {
  for (Record* r = g_records.load(); r != nullptr; r = r->next) {
    bool expected = false;
    if (r->in_use.compare_exchange_strong(expected, true)) return r;
  }
  auto* r = new Record();
  Record* head = g_records.load();
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r));
  return r;
}

bool TryAdvance() {
  uint64_t e = g_epoch.load();
  for (Record* r = g_records.load(); r != nullptr; r = r->next) {
    uint64_t s = r->state.load();
    if ((s & 1) != 0 && (s >> 1) != e) return false;
  }
  return g_epoch.compare_exchange_strong(e, e + 1);
}

// Frees the prefix of list (kept in epoch order) that no reader can hold.
void FreeSafe(std::vector<Retired>& list) {
  uint64_t now = g_epoch.load();
  std::size_t n = 0;
  while (n < list.size() && list[n].epoch + 2 <= now) {
    list[n].del(list[n].p);
    ++n;
  }
  if (n == 0) return;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  g_pending.fetch_sub(n);
}

struct Local {
  Record* rec = nullptr;
  int depth = 0;
  std::size_t since_collect = 0;
  std::vector<Retired> retired;

  Record* Rec() {
    if (rec == nullptr) rec = Acquire();
    return rec;
  }
  ~Local() {
    if (!retired.empty()) {
      std::lock_guard lock(OrphanMu());
      auto& o = Orphans();
      o.insert(o.end(), retired.begin(), retired.end());
    }
    if (rec != nullptr) {
      rec->state.store(0);
      rec->in_use.store(false);
    }
  }
};

Local& L() {
  thread_local Local local;
  return local;
}

constexpr std::size_t kCollectEvery = 64;

}  // namespace

Guard::Guard() {
  Local& l = L();
  if (l.depth++ > 0) return;
  Record* r = l.Rec();
  // Publish the pin, then confirm the epoch did not move under it, so that
  // an advance either sees this pin or happened before it.
  uint64_t e = g_epoch.load();
  for (;;) {
    r->state.store(e * 2 + 1);
    uint64_t again = g_epoch.load();
    if (again == e) break;
    e = again;
  }
}

Guard::~Guard() {
  Local& l = L();
  if (--l.depth > 0) return;
  l.rec->state.store(0);
}

void Retire(void* p, void (*del)(void*)) {
  Local& l = L();
  l.retired.push_back(Retired{p, del, g_epoch.load()});
  g_pending.fetch_add(1);
  if (++l.since_collect >= kCollectEvery) {
    l.since_collect = 0;
    Collect();
  }
}

void Collect() {
  Local& l = L();
  TryAdvance();
  FreeSafe(l.retired);
  std::unique_lock lock(OrphanMu(), std::try_to_lock);
  if (lock.owns_lock() && !Orphans().empty()) FreeSafe(Orphans());
}

std::size_t Pending() { return g_pending.load(); }

}  // namespace bk::xsync::epoch
