/*
 * Holds the process's one Source behind a mutex; GetSource's copy, null before SetSource, stays
 * valid after a replacement.
 */
#include "engine/hub/route/source.h"

#include <mutex>

namespace bk::hub::route {
namespace {
std::mutex g_mu;
std::shared_ptr<Source> g_source;
}  // namespace

void SetSource(std::shared_ptr<Source> s) {
  std::lock_guard lk(g_mu);
  g_source = std::move(s);
}

std::shared_ptr<Source> GetSource() {
  std::lock_guard lk(g_mu);
  return g_source;
}

}  // namespace bk::hub::route
