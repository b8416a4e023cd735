// JSON records on hot paths (connection lists, log pushes), our writer
// against nlohmann's dump, and the cost of one log call.
#include "engine/common/text/float_format.h"
#include "engine/common/text/json_escape.h"
#include "engine/common/text/json_writer.h"
#include "engine/common/text/time_format.h"
#include "engine/log/log.h"

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <chrono>

namespace {

using namespace bk::text;

// Times two ways of producing the same connection record, then string escaping, float formatting
// and a log call separately. WriteRecord streams the fields straight into a string, while the
// nlohmann version builds a tree and dumps it, so the fields and their order must be kept equal in
// both for the comparison to hold. Both records format this fixed start time on every round, which
// makes that cost part of both figures. The writer benchmarks reuse one output string, so after
// the first rounds they measure formatting rather than allocation.
const SysTime kStart{std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789)};

void WriteRecord(JsonWriter& w, int i) {
  w.BeginObject()
      .Key("id").String("6f1d2c3b-1a2b-4c5d-8e9f-0a1b2c3d4e5f")
      .Key("metadata").BeginObject()
      .Key("network").String("tcp")
      .Key("sourceIP").String("192.168.1.20")
      .Key("sourcePort").String("51234")
      .Key("host").String("www.example.com")
      .Key("process").String("firefox <esr>")
      .EndObject()
      .Key("upload").Int(123456 + i)
      .Key("download").Int(98765432)
      .Key("start").String(FormatRFC3339Nano(kStart, Zone::UTC()))
      .Key("chains").BeginArray().String("proxy-a").String("auto").EndArray()
      .Key("rule").String("DomainSuffix")
      .Key("rulePayload").String("example.com")
      .EndObject();
}

void BM_JsonWriterRecord(benchmark::State& state) {
  std::string out;
  int i = 0;
  for (auto _ : state) {
    out.clear();
    // The writer appends to out, so each record needs a cleared string and a new writer.
    JsonWriter w(out);
    WriteRecord(w, i++);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonWriterRecord);

void BM_NlohmannOrderedRecord(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // Building the tree is timed along with dump(), and ordered_json keeps the keys in the order
    // they are added.
    nlohmann::ordered_json j;
    j["id"] = "6f1d2c3b-1a2b-4c5d-8e9f-0a1b2c3d4e5f";
    // ordered_json keeps its members in a vector, so adding a key to j may move this object. All
    // use of m has to come before j["upload"].
    auto& m = j["metadata"];
    m["network"] = "tcp";
    m["sourceIP"] = "192.168.1.20";
    m["sourcePort"] = "51234";
    m["host"] = "www.example.com";
    m["process"] = "firefox <esr>";
    j["upload"] = 123456 + i++;
    j["download"] = 98765432;
    j["start"] = FormatRFC3339Nano(kStart, Zone::UTC());
    // A list of plain strings becomes an array; nlohmann turns a list into an object only if each
    // element is a pair starting with a string.
    j["chains"] = {"proxy-a", "auto"};
    j["rule"] = "DomainSuffix";
    j["rulePayload"] = "example.com";
    std::string out = j.dump();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_NlohmannOrderedRecord);

void BM_JSONStringAscii(benchmark::State& state) {
  // No character here needs escaping, so this is the plain-copy case.
  const std::string s(256, 'a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendJSONString(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_JSONStringAscii);

void BM_FormatFloat(benchmark::State& state) {
  double v = 0.1;
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendFloat(out, v);
    // The uneven step gives a different value with many digits each time, instead of one repeated
    // number.
    v += 1.0000001;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatFloat);

// One log call at a level that prints nothing, with one subscriber draining.
void BM_LogCallWithSubscriber(benchmark::State& state) {
  bk::log::SetLevel(bk::log::LogLevel::Silent);
  boost::asio::io_context io;
  // Keeps io.run() going while the subscriber merely waits for a message.
  auto guard = boost::asio::make_work_guard(io);
  auto sub = bk::log::Subscribe(io.get_executor());
  boost::asio::co_spawn(
      io,
      [sub]() -> boost::asio::awaitable<void> {
        while (co_await sub->Receive()) {
        }
      },
      boost::asio::detached);
  std::thread t([&] { io.run(); });
  int i = 0;
  for (auto _ : state) bk::log::Debugln("connection {} closed", i++);
  // The order matters: unsubscribing comes first to end the receive loop, then the guard is
  // released so that run() can return, and only then is the thread joined. Joining with the guard
  // still held would block for good.
  bk::log::UnSubscribe(sub);
  guard.reset();
  t.join();
  state.counters["dropped"] = static_cast<double>(sub->Dropped());
  // The level is shared by the whole process, so it is set back to Info for later code, whatever
  // it was before.
  bk::log::SetLevel(bk::log::LogLevel::Info);
}
BENCHMARK(BM_LogCallWithSubscriber);

}  // namespace
