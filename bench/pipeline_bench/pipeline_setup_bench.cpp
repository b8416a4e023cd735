// "setupConfig" of a large profile (5,000 proxies, 300 groups, 20,000
// rules) with a patch: the patch alone, a fresh preparation (read, patch,
// parse) and one reused from a validation. Outbounds are stand-ins, so the
// figures are the pipeline's own.
#include "bench/common/big_profile.h"
#include "core/config/setup.h"
#include "engine/common/async/runtime.h"
#include "engine/config/test_fakes.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

using namespace bk;
namespace cc = bk::core::config;

// Times applying a patch alone and two routes through prepareSetup, one with the stored
// preparation taken away first and one with a preparation put in place first. All three share the
// fixture behind F(), which registers the fake proxy builders and writes the generated profile to
// a temporary file on first use. Await lets the blocking benchmark functions run the setup
// coroutines on the default runtime. The timed parts therefore include the hand-over to that
// runtime and the wait for its answer.
std::string BigProfile() { return bench::BigProfile("mode: rule\nmixed-port: 7890\n"); }

cc::PatchParams BigPatch() {
  auto p = cc::DecodePatchParams(nlohmann::json::parse(R"({
    "general": {"mixed-port": 7891, "log-level": "warning", "allow-lan": false},
    "ntp": {"enable": false},
    "override-rules": {"override": false, "rules": ["DOMAIN,app.example,DIRECT"]},
    "disabled-groups": ["g299"],
    "providers-path": "/tmp/providers"
  })"));
  return *p;
}

struct Fixture {
  std::string path;
  cc::SetupParams params;
  Fixture() {
    config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
    char tmpl[] = "/tmp/bk-pipeline-bench-XXXXXX";
    // mkstemp creates the file and overwrites the X characters in tmpl, so path may only be taken
    // from it afterwards.
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    // The temporary stream closes at the end of this statement, so the whole profile is written
    // before a benchmark reads it.
    std::ofstream(path) << BigProfile();
    params.profile_path = path;
    params.test_url = cc::kDefaultTestUrl;
    params.patch = BigPatch();
  }
  ~Fixture() { std::remove(path.c_str()); }
};

Fixture& F() {
  // Built once on the first call and destroyed at normal exit, which removes the file.
  static Fixture f;
  return f;
}

template <class T>
T Await(boost::asio::awaitable<T> task) {
  // get() blocks the caller until the task ends, so call this from the benchmark thread; a runtime
  // thread could end up waiting for work only it can run.
  return boost::asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(task), boost::asio::use_future)
      .get();
}

void BM_PatchOnly(benchmark::State& state) {
  auto raw = cc::readProfile(F().path, "");
  auto patch = BigPatch();
  for (auto _ : state) {
    state.PauseTiming();
    config::RawConfig copy = *raw;
    state.ResumeTiming();
    auto out = cc::applyPatchWithReport(copy, patch);
    benchmark::DoNotOptimize(out);
  }
}

void BM_PrepareFresh(benchmark::State& state) {
  // The stored setup is taken and dropped at the start of each round, inside the timed part, so
  // that an earlier result is not picked up.
  for (auto _ : state) {
    (void)cc::takePreparedSetup("");
    auto s = Await(cc::prepareSetup(F().params));
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}

void BM_PrepareReused(benchmark::State& state) {
  auto first = Await(cc::prepareSetup(F().params));
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Stored again before every round, outside the timing, so each prepareSetup call has a
    // preparation to find.
    cc::storePreparedSetup(*first);
    state.ResumeTiming();
    auto s = Await(cc::prepareSetup(F().params));
    // A successful but fresh preparation also counts as an error, since it would otherwise pass as
    // a reuse figure.
    if (!s || !(*s)->reused) {
      state.SkipWithError(s ? "not reused" : s.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(BM_PatchOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareFresh)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PrepareReused)->Unit(benchmark::kMillisecond);

}  // namespace
