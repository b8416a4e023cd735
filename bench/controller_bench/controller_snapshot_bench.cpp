// The connections answer for 10,000 tracked connections, as GET
// /connections and each stream message build it.
#include "engine/hub/route/render.h"
#include "engine/hub/route/test_tracker.h"

#include <benchmark/benchmark.h>

namespace {

using bk::hub::route::testing::FakeTracker;

// Uses a Manager of its own, so connections from elsewhere do not enter the count.
void BM_ConnectionsSnapshot(benchmark::State& state) {
  bk::statistic::Manager m;
  std::vector<std::shared_ptr<FakeTracker>> keep;
  // Joining happens before the timed loop, and keep holds a reference to each tracker until the
  // run ends.
  for (int i = 0; i < state.range(0); ++i) keep.push_back(FakeTracker::Join(m, "host" + std::to_string(i) + ".example"));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = bk::hub::route::FinishJSON(m.GetSnapshot().Json());
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  // The size of the last answer, which puts the time in proportion.
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConnectionsSnapshot)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
