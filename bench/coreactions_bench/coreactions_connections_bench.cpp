// "getConnections" with 10,000 tracked connections, each with its speed
// since the previous call; the app polls it about once a second, and the
// counter "seconds_per_poll" is one answer's share of that second.
#include "core/connections.h"
#include "engine/tunnel/statistic/manager.h"

#include <benchmark/benchmark.h>

namespace {

using namespace bk;

// A connection with fixed details and no socket behind it. The info_ record is public because the
// benchmark raises its upload counter directly.
class BenchTracker : public statistic::Tracker {
 public:
  explicit BenchTracker(int i) : info_(std::make_shared<statistic::TrackerInfo>()) {
    info_->UUID = utils::NewUUIDV4();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "host-" + std::to_string(i) + ".example.com";
    m->DstPort = 443;
    m->NetWork = constant::NetWork::TCP;
    info_->Metadata = m;
    // Spreads the connections over 500 first names, so node-7 serves connections 7, 507, 1007 and
    // so on.
    info_->Chain = {"node-" + std::to_string(i % 500), "group"};
    info_->Rule = "DomainSuffix";
    info_->RulePayload = "example.com";
  }
  std::string ID() const override { return info_->UUID.String(); }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  Status Close() override { return Ok(); }
  constant::Chain Chains() const override { return info_->Chain; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  statistic::TrackerInfoPtr info_;
};

void BM_GetConnections(benchmark::State& state) {
  std::vector<std::shared_ptr<BenchTracker>> all;
  for (int i = 0; i < state.range(0); ++i) {
    all.push_back(std::make_shared<BenchTracker>(i));
    // Joins the process-wide manager, so these entries outlive the function unless they leave it
    // again.
    statistic::DefaultManager().Join(all.back());
  }
  auto now = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // New traffic before each poll gives every connection a speed to work out: 1500 bytes over the
    // one second added below.
    for (auto& t : all) t->info_->UploadTotal.fetch_add(1500, std::memory_order_relaxed);
    // The time is passed in and moved by hand, so a second goes by for the speed calculation
    // without waiting.
    now += std::chrono::seconds(1);
    auto out = core::collectConnections(now);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Without this the run with 1000 connections would also count those left from the run with
  // 10000.
  for (auto& t : all) statistic::DefaultManager().Leave(t);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  // A rate divides the iterations by the time, and the inversion turns that into seconds per
  // iteration: 100 polls in 2 s give 50 per second, shown as 0.02.
  state.counters["seconds_per_poll"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetConnections)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
