// Cost of the statistics on the relay path: the counter adds every read and
// write pays, from one and from many threads, and tracker join and leave.
#include "engine/tunnel/statistic/testing.h"
#include "engine/tunnel/statistic/tracker.h"

#include <benchmark/benchmark.h>

using namespace bk;

namespace {

statistic::Manager& SharedManager() {
  static statistic::Manager m;
  return m;
}

constant::MetadataPtr Meta() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  return m;
}

// One read and one write counted by a tracker (record and manager).
void BM_TrackerCount(benchmark::State& state) {
  auto conn = std::make_shared<statistic::testing::ChainConn>(nullptr, constant::Chain{"proxy"});
  auto t = statistic::NewTCPTracker(conn, &SharedManager(), Meta(), nullptr, 0, 0, true);
  for (auto _ : state) {
    t->CountRead(1400);
    t->CountWrite(1400);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TrackerCount)->ThreadRange(1, 8)->UseRealTime();

void BM_ManagerPush(benchmark::State& state) {
  for (auto _ : state) {
    SharedManager().PushUploaded(1400, false);
    SharedManager().PushDownloaded(1400, true);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ManagerPush)->ThreadRange(1, 8)->UseRealTime();

void BM_TrackerJoinLeave(benchmark::State& state) {
  auto pc = std::make_shared<statistic::testing::ScriptedPacketConn>(constant::Chain{"proxy"});
  auto meta = Meta();
  for (auto _ : state) {
    auto t = statistic::NewUDPTracker(pc, &SharedManager(), meta, nullptr, 0, 0, true);
    (void)t->Close();
  }
}
BENCHMARK(BM_TrackerJoinLeave)->ThreadRange(1, 4)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  statistic::Manager m;
  auto pc = std::make_shared<statistic::testing::ScriptedPacketConn>(constant::Chain{"proxy"});
  std::vector<std::shared_ptr<statistic::udpTracker>> open;
  for (int i = 0; i < state.range(0); ++i) open.push_back(statistic::NewUDPTracker(pc, &m, Meta(), nullptr, 0, 0, true));
  for (auto _ : state) benchmark::DoNotOptimize(m.GetSnapshot().Json());
  for (auto& t : open) (void)t->Close();
}
BENCHMARK(BM_Snapshot)->Arg(100)->Arg(1000);

}  // namespace
