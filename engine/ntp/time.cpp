/*
 * Adds one process-wide offset to clock readings.
 */
#include "engine/ntp/time.h"

#include <atomic>
#include <cstdint>

namespace bk::ntp {
namespace {
std::atomic<std::int64_t> g_offset{0};
}

SysTime Now() {
  auto now = DefaultClock().Now();
  // Relaxed order is enough, since no other data is published with the offset.
  std::int64_t off = g_offset.load(std::memory_order_relaxed);
  if (off == 0) return now;
  return now + std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(off));
}

void SetOffset(std::chrono::nanoseconds d) { g_offset.store(d.count(), std::memory_order_relaxed); }

std::chrono::nanoseconds Offset() { return std::chrono::nanoseconds(g_offset.load(std::memory_order_relaxed)); }

bool ResetOffsetIf(std::chrono::nanoseconds expected) {
  // A copy is needed because a failed exchange overwrites e with the value found.
  std::int64_t e = expected.count();
  return g_offset.compare_exchange_strong(e, 0, std::memory_order_relaxed);
}

}  // namespace bk::ntp
