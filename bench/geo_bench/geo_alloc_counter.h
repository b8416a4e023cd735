// Counts the bytes the program holds on the heap, with a resettable peak,
// by replacing the global allocation functions of the benchmark binary.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace geo_bench {

// Both counters are inline variables and atomic, as allocations can come from different threads.
inline std::atomic<long long> held{0};
inline std::atomic<long long> peak{0};

inline void ResetPeak() { peak.store(held.load()); }
inline long long Held() { return held.load(); }
inline long long Peak() { return peak.load(); }

// Adds the usable size of the block, not the size asked for, because Uncount can read that same
// figure again at release and the two cancel out.
inline void* Count(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const long long now = held.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long old = peak.load();
  // A failed exchange reloads old, so the loop ends once this value is stored or another thread
  // has recorded a peak at least as high.
  while (now > old && !peak.compare_exchange_weak(old, now)) {
  }
  return p;
}

inline void Uncount(void* p) {
  if (p != nullptr) held.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace geo_bench

// malloc(0) may return null, which Count would report as out of memory, so zero becomes 1. These
// definitions are not inline, so one source file per program may include this header.
void* operator new(std::size_t n) { return geo_bench::Count(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return geo_bench::Count(std::malloc(n == 0 ? 1 : n)); }
void operator delete(void* p) noexcept { geo_bench::Uncount(p); }
void operator delete[](void* p) noexcept { geo_bench::Uncount(p); }
void operator delete(void* p, std::size_t) noexcept { geo_bench::Uncount(p); }
void operator delete[](void* p, std::size_t) noexcept { geo_bench::Uncount(p); }
void* operator new(std::size_t n, std::align_val_t a) {
  // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 128.
  return geo_bench::Count(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void operator delete(void* p, std::align_val_t) noexcept { geo_bench::Uncount(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { geo_bench::Uncount(p); }
