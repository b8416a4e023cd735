// Epoch-based reclamation for structures whose readers take no lock.
//
// A reader pins the current epoch for the span in which it may hold raw
// pointers into a shared structure. A writer that unlinks an object retires
// it instead of deleting it; the object is freed once the global epoch has
// moved two steps past the epoch it was retired in, which happens only after
// every thread pinned at that time has unpinned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bk::xsync::epoch {

// Pins the calling thread for the guard's life. Guards nest.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// Frees p with del once no pinned reader can still hold it. Call only after
// p is unreachable from the shared structure.
void Retire(void* p, void (*del)(void*));

template <class T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Tries to advance the epoch and frees what has become safe. Threads call it
// on their own as they retire; tests call it to drain.
void Collect();

// Objects retired but not yet freed, over all threads.
std::size_t Pending();

}  // namespace bk::xsync::epoch
