/*
 * Checks the method table, the payload rule and the way answers keep their ids, then the lifecycle
 * actions and the status JSON. Most actions run to their end on an io_context of their own, so
 * they are over when run returns; only the out-of-order test uses a threaded runtime. Handlers and
 * the initialised flag belong to the process and outlast a test, so each test sets up those it
 * relies on.
 */
#include "core/dispatcher.h"
#include "core/lifecycle.h"

#include "engine/common/async/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace bk::core {
namespace {

// Collects answers instead of writing them to a link.
class Answers {
 public:
  Answers() {
    setAnswerSink([this](const ActionResult& r) {
      std::lock_guard lk(mu_);
      got_.push_back(r);
      cv_.notify_all();
    });
  }
  ~Answers() { setAnswerSink(nullptr); }
  // Returns what has arrived when the time is up, which may be fewer or more than n, so callers
  // check the size before they index.
  std::vector<ActionResult> waitFor(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, t, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ActionResult> got_;
};

// io.run returns when no work is left, so a handler that suspends on this context is also run to
// its end.
void run(Action a) {
  boost::asio::io_context io;
  async::Spawn(io, handleAction(std::move(a)));
  io.run();
}

TEST(Dispatcher, TableHas86UniqueMethods) {
  std::set<std::string_view> names;
  for (const auto& m : methodTable()) names.insert(m.name);
  EXPECT_EQ(methodTable().size(), 86u);
  // The set drops duplicates, so equal sizes prove that each name occurs once.
  EXPECT_EQ(names.size(), 86u);
  EXPECT_TRUE(names.count("resetConnectionsMethod"));
  EXPECT_FALSE(names.count("resetConnections"));
  EXPECT_FALSE(registerHandler("noSuchMethod", [](const Call&) -> boost::asio::awaitable<void> { co_return; }));
}

TEST(Dispatcher, StringPayloadCheck) {
  Answers answers;
  registerHandler("setState", [](const Call& c) -> boost::asio::awaitable<void> {
    c.answer(true);
    co_return;
  });
  // An object, no data at all, and a string. The third passes because only the JSON type counts;
  // the dispatcher does not look at what the string holds.
  run(Action{"1", "setState", nlohmann::json::object()});
  run(Action{"2", "setState", std::nullopt});
  run(Action{"3", "setState", nlohmann::json("{}")});
  auto got = answers.waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].code, -1);
    EXPECT_EQ(std::get<Error>(got[i].data).Message(), "invalid data for action setState: string payload expected");
  }
  EXPECT_EQ(got[2].code, 0);
  EXPECT_EQ(std::get<bool>(got[2].data), true);
}

TEST(Dispatcher, UnknownAndCaseVariantsGetNoAnswer) {
  Answers answers;
  installLifecycleHandlers();
  run(Action{"1", "GetIsInit", std::nullopt});
  run(Action{"2", "resetConnections", std::nullopt});
  run(Action{"3", "getIsInit", std::nullopt});
  auto got = answers.waitFor(1);
  // The actions run one after another, so the single answer with id 3 shows that the two before it
  // stayed silent.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "3");
}

// The first answer comes from the handler, the second from handleAction, which catches the
// exception and puts "panic: " before its text. Nothing is thrown out of run.
TEST(Dispatcher, CrashAnswersTwiceAndGoesOn) {
  Answers answers;
  installLifecycleHandlers();
  run(Action{"c", "crash", std::nullopt});
  auto got = answers.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "c");
  EXPECT_EQ(std::get<bool>(got[0].data), true);
  EXPECT_EQ(got[1].id, "c");
  EXPECT_EQ(got[1].code, -1);
  EXPECT_EQ(std::get<Error>(got[1].data).Message(), "panic: handle invoke crash");
}

TEST(Dispatcher, AnswersCarryTheirIdsWhenFinishingOutOfOrder) {
  Answers answers;
  registerHandler("testNode", [](const Call& c) -> boost::asio::awaitable<void> {
    // The slow action waits 100 ms and the fast one not at all, so the one started second answers
    // first. The wait suspends the coroutine and does not block its thread.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::milliseconds(c.text() == "slow" ? 100 : 0));
    co_await t.async_wait(boost::asio::use_awaitable);
    c.answer(c.text());
  });
  // Declared after answers, so the runtime is destroyed before the object its tasks report to.
  async::Runtime rt(2, 1);
  async::Spawn(rt.Next(), handleAction(Action{"slow-id", "testNode", nlohmann::json("slow")}));
  async::Spawn(rt.Next(), handleAction(Action{"fast-id", "testNode", nlohmann::json("fast")}));
  auto got = answers.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "fast-id");
  EXPECT_EQ(std::get<std::string>(got[0].data), "fast");
  EXPECT_EQ(got[1].id, "slow-id");
}

TEST(Lifecycle, InitZeltaAndGetIsInit) {
  Answers answers;
  installLifecycleHandlers();
  coreInitialised = false;
  run(Action{"1", "getIsInit", nlohmann::json(123)});
  run(Action{"2", "initZelta", nlohmann::json(R"({"home-dir":""})")});
  run(Action{"3", "initZelta", nlohmann::json("not json")});
  run(Action{"4", "initZelta", nlohmann::json(R"({"home-dir":"/tmp/bk-home","version":7})")});
  run(Action{"5", "initZelta", nlohmann::json(R"({"home-dir":"/elsewhere"})")});
  run(Action{"6", "getIsInit", std::nullopt});
  auto got = answers.waitFor(6);
  ASSERT_EQ(got.size(), 6u);
  // In order: not initialised yet, with the number as payload ignored; an empty home directory;
  // text that is not JSON; a valid request; a repeated one; and the state after it.
  std::vector<bool> want = {false, false, false, true, true, true};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(std::get<bool>(got[i].data), want[i]) << got[i].id;
  // The fifth request had another directory and no version, yet the 7 of the fourth is still
  // there: a repeated init answers true and leaves the version alone.
  EXPECT_EQ(appVersion(), 7);
  coreInitialised = false;
}

}  // namespace
}  // namespace bk::core

namespace bk::core {
namespace {

// The zero counts hold only as long as no setup has filled the tables in this process.
TEST(Lifecycle, CoreStatusBeforeAnySetup) {
  auto j = nlohmann::json::parse(coreStatusJson());
  for (const char* k : {"rules", "proxies", "proxy-groups", "rule-providers", "proxy-providers", "last-gc"}) {
    EXPECT_EQ(j[k], 0) << k;
  }
  EXPECT_EQ(j["geodata-use"], "None");
  EXPECT_GE(j["goroutines"].get<int>(), 1);
  EXPECT_EQ(j["physical"].get<std::uint64_t>(), j["in-use"].get<std::uint64_t>() + j["reclaimable"].get<std::uint64_t>());
  // Keys in alphabetical order.
  std::string prev;
  for (auto it = j.begin(); it != j.end(); ++it) {
    EXPECT_LT(prev, it.key());
    prev = it.key();
  }
  // A parsed nlohmann::json object sorts its keys by itself, so the order in the text is checked
  // on the raw string.
  EXPECT_NE(coreStatusJson().find("\"geodata-use\":\"None\",\"goroutines\""), std::string::npos);
}

}  // namespace
}  // namespace bk::core
