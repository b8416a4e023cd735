/*
 * Keeps the process-wide cap on resize helpers, defaulting to one less than the usable processors.
 */
#include "engine/common/xsync/map.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace bk::xsync {
namespace {

int Parallelism() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can lower n, or replace it when hardware_concurrency reports 0.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int usable = CPU_COUNT(&set);
    if (usable > 0 && (n == 0 || usable < n)) n = usable;
  }
  return std::max(n, 1);
}

std::atomic<int>& Limit() {
  // 31 is the most the five helper-count bits of Map's ctl_ can hold.
  static std::atomic<int> limit{std::clamp(Parallelism() - 1, 1, 31)};
  return limit;
}

}  // namespace

int ResizeHelperLimit() { return Limit().load(std::memory_order_relaxed); }

int SetResizeHelperLimit(int limit) { return Limit().exchange(std::clamp(limit, 1, 31)); }

}  // namespace bk::xsync
