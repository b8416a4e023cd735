/*
 * Drives the delay actions and the push road from end to end: actions run through handleAction on
 * the default runtime, and a sink set in place of the app link collects what comes back. A result
 * with an empty id is kept as a push, any other as the answer to its id. Delay state, proxy tables
 * and the foreground flag are shared by the whole process, so the fixture puts them back after
 * each test. Tests that need a timer to fire use a fake clock and wait until the timer sleeps
 * before they advance the time.
 */
#include "core/delay.h"

#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/proxies_actions.h"
#include "core/proxy_fakes_test.h"
#include "engine/common/clock/clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <thread>

namespace bk::core {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Collects pushes and answers from the dispatcher's sink.
class Sink {
 public:
  Sink() {
    // Results arrive on runtime threads while the test thread reads, so both containers are
    // touched only under mu_.
    setAnswerSink([this](const ActionResult& r) {
      std::lock_guard lk(mu_);
      std::string body;
      // Data of another kind, such as a bool or an Error, leaves the body empty. A push must carry
      // valid JSON text, or the parse below throws.
      if (auto* j = std::get_if<JsonText>(&r.data)) body = j->text;
      if (auto* s = std::get_if<std::string>(&r.data)) body = *s;
      if (r.id.empty()) {
        pushes_.push_back(json::parse(body));
      } else {
        answers_[r.id] = body;
      }
      cv_.notify_all();
    });
  }
  ~Sink() { setAnswerSink(nullptr); }

  // Waits for the n-th push (1-based) of a type.
  std::optional<json> push(const std::string& type, std::size_t n = 1, std::chrono::milliseconds wait = 3s) {
    std::unique_lock lk(mu_);
    std::optional<json> found;
    // The predicate counts from the start at each wake-up, so a push that came before this call is
    // found too; with n = 2 the first match is passed over. After a timeout found is still empty.
    cv_.wait_for(lk, wait, [&] {
      std::size_t seen = 0;
      for (const auto& p : pushes_) {
        if (p["type"] == type && ++seen == n) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count(const std::string& type) {
    std::lock_guard lk(mu_);
    return std::count_if(pushes_.begin(), pushes_.end(), [&](const json& p) { return p["type"] == type; });
  }
  // Gives nullopt on a timeout, which keeps a missing answer apart from an empty one.
  std::optional<std::string> answer(const std::string& id, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return answers_.count(id) > 0; })) return std::nullopt;
    return answers_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> pushes_;
  std::map<std::string, std::string> answers_;
};

// Returns at once, so the result has to be awaited through a Sink. For a Text method the data must
// be a JSON string, which is why callers pass dump() and not the object.
void Send(const std::string& id, const std::string& method, json data) {
  async::Spawn(async::Runtime::Default().NextExecutor(), handleAction(Action{id, method, std::move(data)}));
}

// A spawned timer task goes to sleep at its own time, so this polls in real time, up to 2000
// rounds of 1 ms. A fake-clock step made before the timer sleeps could be missed by it.
bool WaitSleepers(FakeClock& c, std::size_t atLeast) {
  for (int i = 0; i < 2000 && c.Sleepers() < atLeast; ++i) std::this_thread::sleep_for(1ms);
  return c.Sleepers() >= atLeast;
}

// The targets share one name but have different URLs, numbered 0 to n - 1, so each one is a delay
// key of its own.
json Targets(const std::string& name, int n) {
  json t = json::array();
  for (int i = 0; i < n; ++i) t.push_back({{"name", name}, {"url", "http://t/" + std::to_string(i)}});
  return t;
}

class Delays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installDelayHandlers();
    installProxiesHandlers();
  }
  void SetUp() override {
    coreInitialised = true;
    // The counters are static and shared by all ChainProxy objects, so values of an earlier test
    // would show up here.
    ChainProxy::running = 0;
    ChainProxy::peak = 0;
  }
  void TearDown() override {
    handleSetForeground(false);
    resetDelayState();
    Install({});
    resetGroupShapes();
    coreInitialised = false;
  }
};

TEST_F(Delays, BatchConcurrencyIsClampedAndResultsKeepTargetOrder) {
  auto a = std::make_shared<ChainProxy>("a");
  Install({a});
  // A request for 500 is cut to 100 (kMaxBatchConcurrency), 0 and -3 become one at a time, and 3
  // is within the range and stays.
  struct Case {
    int targets, concurrency, peakAtMost;
  } cases[] = {{300, 500, 100}, {12, 0, 1}, {12, -3, 1}, {12, 3, 3}};
  for (const auto& c : cases) {
    // Without this reset the high peak of the first case would break the limit of 1 in the second.
    ChainProxy::peak = 0;
    Sink sink;
    auto targets = Targets("a", c.targets);
    targets.push_back({{"name", "missing"}, {"url", "http://t/x"}});
    Send("b", "asyncTestDelays", json({{"targets", targets}, {"timeout", 5000}, {"concurrency", c.concurrency}}).dump());
    auto body = sink.answer("b");
    ASSERT_TRUE(body) << c.concurrency;
    auto list = json::parse(*body);
    // A target that cannot be tested still takes its place in the list: 300 targets and the
    // missing one give 301 entries.
    ASSERT_EQ(list.size(), static_cast<std::size_t>(c.targets + 1));
    // Entry 5 must belong to target 5, in whatever order the tests end.
    EXPECT_EQ(list[5], json({{"url", "http://t/5"}, {"name", "a"}, {"value", 42}}));
    EXPECT_EQ(list.back()["value"], -1) << "an unknown outbound is not tested";
    EXPECT_LE(ChainProxy::peak.load(), c.peakAtMost) << c.concurrency;
    // An upper limit alone would also pass if the batch ran strictly one by one, so the larger
    // cases must show an overlap.
    if (c.peakAtMost > 1) {
      EXPECT_GT(ChainProxy::peak.load(), 1);
    }
  }
}

// A batch that cannot be decoded answers an empty list, just like a batch without targets, while a
// single test that cannot be decoded answers an empty string. Request 3 has a number as its name;
// request 4 decodes well, but no proxy has that name, so its value is -1.
TEST_F(Delays, DecodeFailuresAndEmptyBatches) {
  Sink sink;
  Send("1", "asyncTestDelays", "{");
  Send("2", "asyncTestDelays", json({{"targets", json::array()}}).dump());
  Send("3", "asyncTestDelay", R"({"proxy-name":1})");
  Send("4", "asyncTestDelay", R"({"proxy-name":"none","test-url":"http://u/","timeout":10})");
  EXPECT_EQ(sink.answer("1"), "[]");
  EXPECT_EQ(sink.answer("2"), "[]");
  EXPECT_EQ(sink.answer("3"), "");
  EXPECT_EQ(sink.answer("4"), R"({"url":"http://u/","name":"none","value":-1})");
}

TEST_F(Delays, PushesAreCoalescedInOneWindowAndHeldInTheBackground) {
  ScopedFakeClock clock;
  Sink sink;
  handleSetForeground(true);
  // Other timers may already sleep on this clock, so the wait below counts from here.
  std::size_t before = clock->Sleepers();
  pushDelay("u", "a", 10);
  pushDelay("u", "a", 20);
  pushDelay("u", "b", -1);
  ASSERT_TRUE(WaitSleepers(*clock, before + 1));
  EXPECT_EQ(sink.count("delays"), 0u);
  // 299 ms and then 1 ms add up to the 300 ms of kDelayFlushWindow. The short real sleep gives a
  // flush that woke too early the time to reach the sink.
  clock->Advance(299ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink.count("delays"), 0u) << "nothing before the window ends";
  clock->Advance(1ms);
  auto first = sink.push("delays");
  ASSERT_TRUE(first);
  auto data = (*first)["data"];
  ASSERT_EQ(data.size(), 2u);
  // Three results on two keys leave two entries. They are looked up by name, so the test does not
  // depend on their order.
  for (const auto& d : data) {
    if (d["name"] == "a") {
      EXPECT_EQ(d["value"], 20) << "the later result of a key wins";
    } else {
      EXPECT_EQ(d["value"], -1);
    }
  }

  handleSetForeground(false);
  before = clock->Sleepers();
  pushDelay("u", "c", 7);
  // One second is more than three flush windows, so a result that was not held would have been
  // pushed by now.
  clock->Advance(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink.count("delays"), 1u) << "held while in the background";
  handleSetForeground(true);
  // The sink still holds the first push, so the new one is number 2.
  auto second = sink.push("delays", 2, 1s);
  ASSERT_TRUE(second) << "the switch to the foreground flushes at once";
  EXPECT_EQ((*second)["data"], json::parse(R"([{"url":"u","name":"c","value":7}])"));
  handleSetForeground(false);
  clock->Advance(20s);  // lets the group recheck timers end
}

TEST_F(Delays, SetupMakesARunningBatchStale) {
  auto a = std::make_shared<ChainProxy>("a");
  a->hold = 200ms;
  Install({a});
  Sink sink;
  Send("b", "asyncTestDelays", json({{"targets", Targets("a", 20)}, {"timeout", 5000}, {"concurrency", 1}}).dump());
  // No fake clock here: the loop waits in real time until the first test is running. With
  // concurrency 1 and a hold of 200 ms the other 19 targets have not started when the batch is
  // cancelled.
  for (int i = 0; i < 2000 && ChainProxy::running.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  cancelDelayBatches();
  EXPECT_TRUE(isStaleDelay("http://t/3", "a"));
  pushDelay("http://t/3", "a", 99);  // as a group health check would
  auto body = sink.answer("b");
  ASSERT_TRUE(body);
  auto list = json::parse(*body);
  // A cancelled batch still answers with one entry per target; those never started have -1.
  ASSERT_EQ(list.size(), 20u);
  int tested = 0;
  for (const auto& d : list) tested += d["value"] != -1;
  // The test that was running at the cancel may report its value or -1, hence at most one and not
  // exactly one.
  EXPECT_LE(tested, 1) << "no test starts after the setup";
  EXPECT_EQ(a->tests.load(), 1);
  EXPECT_FALSE(isStaleDelay("http://t/3", "a")) << "the key is released when the batch ends";
  // The batch's own flush found nothing to push for its stale keys.
  EXPECT_EQ(sink.count("delays"), 0u);
}

TEST_F(Delays, GroupsChangedOncePerSnapshot) {
  ScopedFakeClock clock;
  auto a = std::make_shared<ChainProxy>("a"), b = std::make_shared<ChainProxy>("b");
  auto sel = Selector("sel", {a, b});
  Install({a, b, sel});
  Sink sink;
  Send("p1", "getProxies", nullptr);
  ASSERT_TRUE(sink.answer("p1"));
  handleSetForeground(true);
  flushDelays();
  EXPECT_EQ(sink.count("groupsChanged"), 0u);

  // Moves the choice away from what the last getProxies answer held, which the next flush has to
  // notice.
  dynamic_cast<outboundgroup::SelectAble*>(sel->Adapter().get())->ForceSet("b");
  pushDelay("u", "a", 5);
  flushDelays();
  ASSERT_TRUE(sink.push("groupsChanged"));
  pushDelay("u", "a", 6);
  flushDelays();
  EXPECT_EQ(sink.count("groupsChanged"), 1u) << "once per getProxies answer";

  Send("p2", "getProxies", nullptr);
  ASSERT_TRUE(sink.answer("p2"));
  // The second answer was built with "b" chosen, so going back to "a" is a change again, although
  // the first answer held "a".
  dynamic_cast<outboundgroup::SelectAble*>(sel->Adapter().get())->ForceSet("a");
  // A change after the second snapshot is pushed once more.
  pushDelay("u", "a", 7);
  flushDelays();
  ASSERT_TRUE(sink.push("groupsChanged", 2));
  handleSetForeground(false);
  clock->Advance(20s);
}

TEST_F(Delays, RecheckFindsAChangeAfterAQuietFlush) {
  ScopedFakeClock clock;
  auto a = std::make_shared<ChainProxy>("a"), b = std::make_shared<ChainProxy>("b");
  auto sel = Selector("sel", {a, b});
  Install({a, b, sel});
  Sink sink;
  Send("p", "getProxies", nullptr);
  ASSERT_TRUE(sink.answer("p"));
  handleSetForeground(true);
  std::size_t before = clock->Sleepers();
  pushDelay("u", "a", 5);
  flushDelays();  // pushes, finds no change, arms the recheck
  // The forgotten flush timer and the recheck.
  ASSERT_TRUE(WaitSleepers(*clock, before + 2));
  // The flush has already compared the groups, so only the recheck can find this change.
  dynamic_cast<outboundgroup::SelectAble*>(sel->Adapter().get())->ForceSet("b");
  // 10 s stay short of the 11 s of kGroupRecheck, and one more second reaches them. The flush
  // timer also ends within these 10 s and must not bring the check forward.
  clock->Advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink.count("groupsChanged"), 0u);
  clock->Advance(1s);
  EXPECT_TRUE(sink.push("groupsChanged"));
  handleSetForeground(false);
}

}  // namespace
}  // namespace bk::core
