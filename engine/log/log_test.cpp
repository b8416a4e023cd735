/*
 * Checks the log from both ends: the events a subscriber receives and the lines the printer
 * writes. The fixture replaces standard output with a sink that collects lines, and reads its
 * subscription on a private io_context thread. Printing happens inside the logging call, so lines
 * are there as soon as it returns, while events arrive through the fan-out thread and must be
 * awaited with Read. Level and sink are global, so the fixture puts both back after each test.
 */
#include "engine/log/log.h"

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/log/bridge_logger.h"
#include "engine/log/printer.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <future>
#include <regex>
#include <stdexcept>
#include <vector>

namespace bk::log {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(LogLevelText, Table) {
  // 7 and -1 lie outside the enum on either side and must give "unknown" rather than a
  // neighbouring name.
  for (auto [l, text] : {std::pair{LogLevel::Debug, "debug"}, {LogLevel::Info, "info"},
                         {LogLevel::Warning, "warning"}, {LogLevel::Error, "error"}, {LogLevel::Silent, "silent"},
                         {static_cast<LogLevel>(7), "unknown"}, {static_cast<LogLevel>(-1), "unknown"}}) {
    EXPECT_EQ(String(l), text);
    EXPECT_EQ(MarshalText(l), text);
  }
  struct Case {
    const char* in;
    LogLevel want;
  } ok[] = {{"DEBUG", LogLevel::Debug},
            {"Info", LogLevel::Info},
            {"warning", LogLevel::Warning},
            {"WARNING", LogLevel::Warning},
            {"ERROR", LogLevel::Error},
            {"silent", LogLevel::Silent}};
  for (const auto& c : ok) {
    LogLevel l = LogLevel::Info;
    ASSERT_TRUE(UnmarshalText(l, c.in).has_value()) << c.in;
    EXPECT_EQ(l, c.want) << c.in;
  }
  // Abbreviations are not accepted: "warn" fails although "warning" is a level.
  for (const char* bad : {"warn", "fatal", ""}) {
    // Starts from Error so that a failed lookup which still wrote to l would show.
    LogLevel l = LogLevel::Error;
    auto r = UnmarshalText(l, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid log-level");
    EXPECT_EQ(l, LogLevel::Error);
  }
  EXPECT_EQ((Event{LogLevel::Warning, "x"}.Type()), "warning");
}

class LogTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no reader is waiting. io_ and guard_ are
  // declared before thread_, so they exist when the thread starts.
  LogTest() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    SetPrintSink([this](std::string_view line) {
      // The sink runs on whichever thread is logging, so the collected lines need a lock of their
      // own.
      std::lock_guard lk(mu_);
      printed_.emplace_back(line);
    });
    sub_ = Subscribe(io_.get_executor());
  }
  ~LogTest() override {
    UnSubscribe(sub_);
    // The sink captures this fixture and has to be removed before the members go away. The printer
    // swaps sinks under its lock, so a line still being delivered finishes first.
    SetPrintSink(nullptr);
    SetLevel(LogLevel::Info);
    guard_.reset();
    io_.stop();  // a full, closed subscription still has its end marker pending
    thread_.join();
  }

  std::vector<Event> Read(std::size_t n) {
    // co_spawn receives the lambda itself, not its awaitable, so the captured subscription and
    // count live as long as the coroutine. Successive calls continue where the last one stopped.
    auto f = asio::co_spawn(
        io_,
        [sub = sub_, n]() -> asio::awaitable<std::vector<Event>> {
          std::vector<Event> got;
          while (got.size() < n) {
            auto v = co_await sub->Receive();
            // An ended subscription yields no value; the caller then sees fewer than n events.
            if (!v) break;
            got.push_back(std::move(*v));
          }
          co_return got;
        },
        asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  std::vector<std::string> Printed() {
    std::lock_guard lk(mu_);
    return printed_;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  Subscription sub_;
  std::mutex mu_;
  std::vector<std::string> printed_;
};

std::string Msg(const std::string& line) {
  auto at = line.find(" msg=");
  // Cuts off the 5 characters of " msg=" and the final newline. For " msg=tick\n" at position at,
  // 10 characters remain, and 10 - 6 = 4 leaves "tick".
  return at == std::string::npos ? "" : line.substr(at + 5, line.size() - at - 6);
}

TEST_F(LogTest, LevelFiltersPrintingButEveryEventIsPublished) {
  Debugln("hidden {}", 1);
  Infoln("shown {}", 2);
  Warnln("warn");
  Errorln("err {}", "x");
  // At Silent even errors stay unprinted, yet both of the next messages must still reach the
  // subscriber.
  SetLevel(LogLevel::Silent);
  Errorln("silent error");
  Debugln("silent debug");

  auto events = Read(6);
  ASSERT_EQ(events.size(), 6u);
  const std::pair<LogLevel, const char*> want[] = {{LogLevel::Debug, "hidden 1"}, {LogLevel::Info, "shown 2"},
                                                   {LogLevel::Warning, "warn"},   {LogLevel::Error, "err x"},
                                                   {LogLevel::Error, "silent error"},
                                                   {LogLevel::Debug, "silent debug"}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(events[i].LogLevel, want[i].first) << i;
    EXPECT_EQ(events[i].Payload, want[i].second) << i;
  }
  auto lines = Printed();
  // Only info, warning and error from before the switch are printed; the debug line was below the
  // initial Info level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Msg(lines[0]), "\"shown 2\"");
  EXPECT_NE(lines[1].find(" level=warning msg=warn\n"), std::string::npos);
  EXPECT_NE(lines[2].find(" level=error msg=\"err x\"\n"), std::string::npos);
}

TEST_F(LogTest, PrintedLineCarriesTheClockTimeWithNineDigits) {
  ScopedFakeClock clock;
  // A whole number of seconds, so the fraction must be printed as nine zeros rather than dropped.
  clock->SetWall(SysTime(std::chrono::seconds(1'700'000'000)));
  SetLevel(LogLevel::Debug);
  Debugln("tick");
  Read(1);
  auto lines = Printed();
  ASSERT_EQ(lines.size(), 1u);
  // Colour is expected to be off because a sink is installed.
  EXPECT_EQ(lines[0], FormatLine(clock->Now(), text::Zone::Local(), LogLevel::Debug, "tick", false));
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000000000(Z|[+-]\d\d:\d\d)" level=debug msg=tick\n)re")))
      << lines[0];
}

TEST_F(LogTest, BridgeLoggersJoinValuesLiterally) {
  // A space is put between 3 and 4 because neither is a string; next to text nothing is added,
  // giving "100% done, 3 4 items".
  kBridgeLogger.Info("100% done, ", 3, 4, " items");
  kBridgeLogger.WarnContext(nullptr, "a", "b");
  kBridgeInfoToDebugLogger.Info("per-connection");
  // Only Info is lowered by this logger; errors keep their level, the context argument is ignored
  // and "%d" is not expanded.
  kBridgeInfoToDebugLogger.ErrorContext(0, "boom %d");
  auto events = Read(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Payload, "100% done, 3 4 items");
  EXPECT_EQ(events[0].LogLevel, LogLevel::Info);
  EXPECT_EQ(events[1].Payload, "ab");
  EXPECT_EQ(events[1].LogLevel, LogLevel::Warning);
  EXPECT_EQ(events[2].LogLevel, LogLevel::Debug);
  EXPECT_EQ(events[3].Payload, "boom %d");
  auto lines = Printed();
  ASSERT_EQ(lines.size(), 3u);  // the debug one is not printed at info
  EXPECT_EQ(Msg(lines[0]), "\"100% done, 3 4 items\"");
  EXPECT_EQ(Msg(lines[2]), "\"boom %d\"");
}

TEST_F(LogTest, FailuresEscapingDetachedTasksAreLogged) {
  Init();
  asio::io_context ctx;
  async::Spawn(ctx, []() -> asio::awaitable<void> {
    // The co_return after the throw is what makes this lambda a coroutine, so the exception is
    // raised inside the task and reaches the unhandled-failure hook.
    throw std::runtime_error("task blew up");
    co_return;
  });
  ctx.run();
  auto events = Read(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].LogLevel, LogLevel::Error);
  EXPECT_NE(events[0].Payload.find("task blew up"), std::string::npos);
}

// A reader that never drains, and one that logs for every event it reads on
// a worker of the pool that is itself logging hard: none of it may stall.
TEST_F(LogTest, SlowSubscribersNeverDeadlockTheWorkers) {
  // Turns printing off so that the load falls on event delivery alone; events are still published.
  SetLevel(LogLevel::Silent);
  async::Runtime rt(2, 1);
  // Both subscriptions run on worker 0, which also carries half of the logging tasks, so a logger
  // waiting on a subscriber could block the very thread that subscriber needs.
  auto stalled = Subscribe(rt.Worker(0).get_executor());
  auto echo = Subscribe(rt.Worker(0).get_executor());
  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  auto echo_done = asio::co_spawn(
      rt.Worker(0),
      [&]() -> asio::awaitable<void> {
        while (!stop.load()) {
          auto ev = co_await echo->Receive();
          if (!ev) break;
          // Slow, and logging from inside the subscriber's own task.
          std::atomic<int> spin{0};
          while (spin.fetch_add(1, std::memory_order_relaxed) < 20000) {
          }
          Debugln("echo {}", ev->Payload.size());
          echoed.fetch_add(1);
        }
      },
      asio::use_future);

  // 8 tasks of 2000 lines plus 2000 from a plain thread make 18000 events, far beyond the 200 a
  // subscription holds.
  constexpr int kTasks = 8, kLines = 2000;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(asio::co_spawn(
        rt.Worker(t % 2),
        [t]() -> asio::awaitable<void> {
          for (int i = 0; i < kLines; ++i) {
            Infoln("task {} line {}", t, i);
            // Yields at i = 0, 64, 128 and so on, so the other coroutines on this worker, the echo
            // reader among them, get a turn.
            if (i % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
        },
        asio::use_future));
  }
  // Covers logging from a thread that is not a worker of the pool.
  std::thread plain([] {
    for (int i = 0; i < kLines; ++i) Warnln("thread line {}", i);
  });
  // The timeout turns a deadlock into a failed test instead of a hang.
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "logging stalled";
  plain.join();

  // Stops a reader that is between events; the unsubscribe below wakes one that is waiting in
  // Receive.
  stop.store(true);
  UnSubscribe(echo);  // ends its queue, so the echo task finishes
  ASSERT_EQ(echo_done.wait_for(60s), std::future_status::ready);
  EXPECT_GT(echoed.load(), 0);
  // The one that never read kept its first 200 and lost the rest.
  UnSubscribe(stalled);
  EXPECT_GT(stalled->Dropped(), 0u);
  std::size_t kept = 0;
  while (stalled->TryReceive()) ++kept;
  EXPECT_EQ(kept, observable::kSubscriberCapacity);
  rt.Stop();
}

}  // namespace
}  // namespace bk::log
