/*
 * These tests drive RuleSetProvider and RuleSet from outside, with a scripted vehicle and a
 * temporary directory in place of real downloads. RunTask runs a provider coroutine to its end on
 * the test's own thread, while announcements and interval pulls happen on runtime threads. Those
 * are observed in two ways: WaitFor polls for something that must happen, and Settle lets queued
 * work run before a check that nothing happened. The update notifier and the provider lookup are
 * process-wide, so a test that installs one clears it at its end.
 */
#include "engine/rules/provider/rule_provider.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include "engine/common/async/runtime.h"
#include "engine/rules/provider/rule_set.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace bk::rules::provider {
using constant::awaitable;
namespace {

// Serves a settable body; Write stores into the file at its path.
class FakeVehicle : public constant::provider::Vehicle {
 public:
  FakeVehicle(std::string path, constant::provider::VehicleType type) : path_(std::move(path)), type_(type) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // The hash argument is ignored and the full body comes back each time, so skipping unchanged
  // content is left to the caller. The counter goes up before the failure check, so failed reads
  // count as well.
  awaitable<Result<constant::provider::VehicleContent>> Read(bk::ContextPtr, utils::HashType) override {
    ++reads;
    if (fail) co_return Fail("boom");
    constant::provider::VehicleContent c;
    c.data.assign(body.begin(), body.end());
    c.hash = utils::MakeHash(body);
    co_return c;
  }
  constant::provider::VehicleType Type() const override { return type_; }
  std::string Url() const override { return "http://127.0.0.1/x"; }
  awaitable<Status> Write(std::vector<std::uint8_t> data) override {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // reader that opens the path afterwards sees all the bytes. Opening truncates, so a shorter
    // body leaves no tail of the old one.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
    ++writes;
    co_return Ok();
  }
  std::string body;
  bool fail = false;
  // Atomic because the interval pulls read on another thread while the test looks at the count.
  std::atomic<int> reads{0};
  int writes = 0;

 private:
  std::string path_;
  constant::provider::VehicleType type_;
};

template <class T>
T RunTask(awaitable<T> a) {
  // A fresh context per call serves just this one coroutine. The future carries its result, and
  // get rethrows an exception that escaped it.
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// Bounded wait for work that other threads finish.
bool WaitFor(const std::function<bool()>& done) {
  // The real steady clock sets the limit, so the wait still ends in tests where a fake clock
  // stands still.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lets announcements already posted to the runtime run.
awaitable<void> Settle() {
  // Each empty coroutine must finish before the next is started, so the loop passes through the
  // runtime's queues one step at a time. Two rounds' worth are sent, for example 8 when Size() is
  // 4.
  for (std::size_t i = 0; i < 2 * async::Runtime::Default().Size(); ++i) {
    co_await boost::asio::co_spawn(async::Runtime::Default().NextExecutor(), []() -> awaitable<void> { co_return; },
                                   boost::asio::use_awaitable);
  }
}

std::string Slurp(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a
  // mismatch and not as an exception.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool HostMatches(constant::provider::RuleProvider& p, const std::string& host) {
  // Only the host is set and the helper is empty, so the answer comes from the name alone and
  // nothing is resolved.
  constant::Metadata m;
  m.Host = host;
  return p.Match(m, {});
}

TEST(RuleSetProvider, LoadsFileThenUpdatesKeepingOldOnFailure) {
  auto dir = std::move(*support::TempDir::Create("rp"));
  // The file is in place before Initial, which is why the load below needs no read from the
  // vehicle.
  ASSERT_TRUE(dir->Write("ads.txt", "a.com\n").has_value());
  auto v = std::make_shared<FakeVehicle>(dir->Sub("ads.txt"), constant::provider::VehicleType::HTTP);
  auto p = std::make_shared<RuleSetProvider>("ads", RuleBehavior::Domain, RuleFormat::TextRule,
                                             std::chrono::seconds(0), v, nullptr, nullptr,
                                             std::vector<std::string>{"early.com"});
  // The list given to the constructor answers before Initial. The loaded file then replaces it and
  // is not merged with it, so early.com stops matching.
  EXPECT_TRUE(HostMatches(*p, "early.com"));
  ASSERT_TRUE(RunTask(p->Initial()).has_value());
  EXPECT_EQ(v->reads, 0);
  EXPECT_TRUE(HostMatches(*p, "a.com"));
  EXPECT_FALSE(HostMatches(*p, "early.com"));

  std::atomic<int> notified{0};
  SetRuleUpdateNotifier([&](const constant::provider::RuleProviderPtr& rp) {
    EXPECT_EQ(rp->Name(), "ads");
    ++notified;
  });
  v->body = "b.com\nc.com\n";
  ASSERT_TRUE(RunTask(p->Update()).has_value());
  // The announcement arrives on another thread after Update has returned, so it is polled for.
  EXPECT_TRUE(WaitFor([&] { return notified.load() == 1; }));
  EXPECT_EQ(p->Count(), 2);
  EXPECT_TRUE(HostMatches(*p, "c.com"));
  EXPECT_EQ(Slurp(dir->Sub("ads.txt")), v->body) << "downloads are kept in the vehicle's file";
  // The same content again is not parsed or announced.
  ASSERT_TRUE(RunTask(p->Update()).has_value());
  // An unwanted second announcement would also come late, so queued work is given its turn before
  // the count is checked.
  RunTask(Settle());
  EXPECT_EQ(notified.load(), 1);
  // A failed read keeps the set in force.
  v->fail = true;
  // Update reports the error to its caller, while the two entries of the last good download keep
  // matching and still show as ruleCount 2 below.
  EXPECT_FALSE(RunTask(p->Update()).has_value());
  EXPECT_TRUE(HostMatches(*p, "c.com"));
  // The callback holds a reference to a local counter, so it is removed before that counter goes
  // out of scope.
  SetRuleUpdateNotifier(nullptr);
  EXPECT_NE(p->MarshalJSON().find(R"("behavior":"Domain","format":"TextRule","name":"ads","ruleCount":2,"type":"Rule","vehicleType":"HTTP")"),
            std::string::npos)
      << p->MarshalJSON();
}

TEST(RuleSetProvider, BundleServesWhenTheLocalFileIsMissingOrBad) {
  auto dir = std::move(*support::TempDir::Create("rp"));
  const std::string bundled = "payload:\n  - bundled.com\n";
  // Shared by both cases below: one opening for each gives the 2 checked after the loop.
  int opens = 0;
  BundleFile bundle = [&]() -> Result<BundleEntry> {
    ++opens;
    return BundleEntry{bundled, DefaultClock().Now()};
  };
  struct Case {
    const char* name;
    const char* local;  // nullptr: no local file
  };
  // The bad text is a single line without a line feed. It yields no payload or rules list, and as
  // the last line it makes RulesParse fail instead of giving an empty set.
  for (const Case& c : {Case{"missing", nullptr}, Case{"bad", "rules: no head and no final line feed"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->Sub(std::string(c.name) + "/set.yaml");
    if (c.local != nullptr) {
      // Only the bad case creates the directory. In the missing case the provider has to store the
      // bundle's entry at a path whose parent does not exist yet.
      std::filesystem::create_directories(dir->Sub(c.name));
      std::ofstream(path) << c.local;
    }
    auto v = std::make_shared<FakeVehicle>(path, constant::provider::VehicleType::HTTP);
    // With reads failing, Initial can only succeed through the bundle.
    v->fail = true;
    auto p = std::make_shared<RuleSetProvider>("b", RuleBehavior::Domain, RuleFormat::YamlRule,
                                               std::chrono::seconds(0), v, bundle, nullptr, std::vector<std::string>{});
    ASSERT_TRUE(RunTask(p->Initial()).has_value());
    EXPECT_EQ(v->reads.load(), 0) << "no download when the bundle parses";
    EXPECT_TRUE(HostMatches(*p, "bundled.com"));
    EXPECT_EQ(Slurp(path), bundled) << "the bundle's entry becomes the local file";
  }
  EXPECT_EQ(opens, 2);

  // A bundle that cannot be opened is passed over for the download.
  auto v = std::make_shared<FakeVehicle>(dir->Sub("dl.yaml"), constant::provider::VehicleType::HTTP);
  v->body = "payload:\n  - fetched.com\n";
  auto p = std::make_shared<RuleSetProvider>(
      "b", RuleBehavior::Domain, RuleFormat::YamlRule, std::chrono::seconds(0), v,
      [] { return Result<BundleEntry>(Fail("not in bundle")); }, nullptr, std::vector<std::string>{});
  ASSERT_TRUE(RunTask(p->Initial()).has_value());
  EXPECT_EQ(v->reads.load(), 1);
  EXPECT_TRUE(HostMatches(*p, "fetched.com"));
}

// Downloads are pulled again on the interval by the fetcher's loop; a
// released provider stops pulling.
TEST(RuleSetProvider, PullsOnTheInterval) {
  // Installed before the provider is made, so that the pull loop sleeps on the fake time and moves
  // only with Advance.
  ScopedFakeClock clock;
  auto dir = std::move(*support::TempDir::Create("rp"));
  auto v = std::make_shared<FakeVehicle>(dir->Sub("pull.txt"), constant::provider::VehicleType::HTTP);
  v->body = "one.com\n";
  auto p = std::make_shared<RuleSetProvider>("pull", RuleBehavior::Domain, RuleFormat::TextRule,
                                             std::chrono::seconds(600), v, nullptr, nullptr,
                                             std::vector<std::string>{});
  // Taken as a baseline, since sleepers that do not belong to this provider may already be
  // registered.
  const std::size_t before = clock->Sleepers();
  ASSERT_TRUE(RunTask(p->Initial()).has_value());
  EXPECT_TRUE(HostMatches(*p, "one.com"));
  // The loop must be asleep before time moves. A sleep that began after Advance would count its
  // 600 seconds from the later time and the checks below would miss it.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() > before; })) << "the pull loop waits for the interval";
  EXPECT_EQ(v->reads.load(), 1);
  v->body = "two.com\n";
  // 599 seconds leave the loop one short of its interval. The single second further down completes
  // the 600 and sets off the second read.
  clock->Advance(std::chrono::seconds(599));
  RunTask(Settle());
  EXPECT_EQ(v->reads.load(), 1) << "not before the interval";
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitFor([&] { return HostMatches(*p, "two.com"); }));
  EXPECT_EQ(v->reads.load(), 2);
  EXPECT_EQ(p->UpdatedAt(), clock->Now());
  // The loop is asleep again before the provider is released, so the release meets a waiting loop
  // and not a pull in progress.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() > before; }));
  // This drops the test's reference. Another full interval then passes and the read count has to
  // stay at 2.
  p.reset();
  clock->Advance(std::chrono::seconds(600));
  RunTask(Settle());
  EXPECT_EQ(v->reads.load(), 2);
}

// No local file or bundle exists, so Initial has to go through the download, and the failure must
// reach the caller with this exact text.
TEST(RuleSetProvider, KrsWithClassicalFailsEveryLoad) {
  auto dir = std::move(*support::TempDir::Create("rp"));
  auto v = std::make_shared<FakeVehicle>(dir->Sub("x.krs"), constant::provider::VehicleType::HTTP);
  v->body = "whatever";
  RuleSetProvider p("x", RuleBehavior::Classical, RuleFormat::KrsRule, std::chrono::seconds(0), v, nullptr, nullptr,
                    {});
  auto st = RunTask(p.Initial());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid format");
}

TEST(RuleSet, LooksUpProvidersAndSwapsForSrc) {
  auto cidr = std::make_shared<InlineProvider>("lan", RuleBehavior::IPCIDR, std::vector<std::string>{"10.0.0.0/8"},
                                               nullptr);
  // The lookup holds its own reference to the provider, so the provider lives at least as long as
  // the lookup is installed.
  SetRuleProviders([cidr](const std::string& name) -> constant::provider::RuleProviderPtr {
    return name == "lan" ? cidr : nullptr;
  });
  constant::Metadata m;
  m.SrcIP = *net::IpAddr::Parse("10.1.1.1");
  m.DstIP = *net::IpAddr::Parse("8.8.8.8");
  m.SrcPort = 1;
  m.DstPort = 2;
  int resolves = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { ++resolves; };
  auto src = NewRuleSet("lan", "DIRECT", true, false);
  EXPECT_TRUE(src->Match(m, h).first);
  EXPECT_EQ(resolves, 0);
  EXPECT_EQ(m.SrcIP.String(), "10.1.1.1");
  EXPECT_EQ(m.DstPort, 2);
  // Without either flag the callback is passed on, and it is called even though a destination
  // address is already set: resolves goes from 0 to 1.
  EXPECT_FALSE(NewRuleSet("lan", "DIRECT", false, false)->Match(m, h).first);
  EXPECT_EQ(resolves, 1);

  constant::Metadata host_only;
  host_only.Host = "h";
  // With no_resolve the callback is withheld. A host without an address then cannot match, and
  // resolves stays at 1.
  EXPECT_FALSE(NewRuleSet("lan", "DIRECT", false, true)->Match(host_only, h).first);
  EXPECT_EQ(resolves, 1);
  EXPECT_FALSE(NewRuleSet("missing", "DIRECT", false, false)->Match(m, h).first);
  EXPECT_TRUE(NewRuleSet("lan", "D", false, false)->MatchIp(*net::IpAddr::Parse("10.2.2.2")));
  SetRuleProviders(nullptr);
  // The rule was made while the lookup was installed, yet it misses now, because the name is
  // looked up anew at each match.
  EXPECT_FALSE(src->Match(m, h).first);
  EXPECT_NE(cidr->MarshalJSON().find(R"("format":"","name":"lan","ruleCount":1,"type":"Rule","vehicleType":"Inline")"),
            std::string::npos);
}

}  // namespace
}  // namespace bk::rules::provider

namespace bk::rules::provider {
namespace {

// Matches on many threads while updates replace the set: every answer comes
// from one whole set (old or new), never from a half-built one.
TEST(RuleSetProvider, ConcurrentMatchDuringUpdates) {
  auto dir = std::move(*support::TempDir::Create("rp"));
  auto v = std::make_shared<FakeVehicle>(dir->Sub("s.txt"), constant::provider::VehicleType::HTTP);
  auto p = std::make_shared<RuleSetProvider>("s", RuleBehavior::Domain, RuleFormat::TextRule, std::chrono::seconds(0),
                                             v, nullptr, nullptr, std::vector<std::string>{"a.test", "b.test"});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // The readers use the test's locals by reference, so they are joined before those go away.
    readers.emplace_back([&] {
      while (!stop.load()) {
        constant::Metadata a, b;
        a.Host = "a.test";
        b.Host = "b.test";
        (void)p->Match(a, {});
        // Every published set holds both names or neither.
        const auto s = std::any_cast<std::shared_ptr<const RuleStrategy>>(p->Strategy());
        // Both questions go to one snapshot. Two calls of p->Match could fall on either side of an
        // update and differ without any fault.
        if (s->Match(a, {}) != s->Match(b, {})) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Even rounds publish a set with neither name and odd rounds one with both, so each body
    // differs from the one before and is not skipped as unchanged.
    v->body = (i % 2 == 0) ? fmt::format("x{}.test\n", i) : "a.test\nb.test\n";
    ASSERT_TRUE(RunTask(p->Update()).has_value());
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace bk::rules::provider
