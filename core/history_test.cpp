/*
 * Tests both histories for their bounds, order and push rules, catching pushed messages through a
 * replaced answer sink. The histories, flags and log level are process-wide, so each test clears
 * its history first and sets the flags it depends on. Log events arrive through a task on another
 * thread and are therefore waited for, while direct records are visible at once.
 */
#include "core/history.h"

#include "core/dispatcher.h"
#include "engine/log/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace bk::core {
namespace {

// Collects the text of each pushed message while it lives. The sink captures this object, so the
// destructor removes it before the members go.
class Pushes {
 public:
  Pushes() {
    setAnswerSink([this](const ActionResult& r) {
      std::lock_guard lk(mu_);
      bodies_.push_back(std::get<JsonText>(r.data).text);
      cv_.notify_all();
    });
  }
  ~Pushes() { setAnswerSink(nullptr); }
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    // Gives up after 5 s and returns what has arrived, so a missing push shows as a wrong size and
    // not as a hang.
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return bodies_.size() >= n; });
    return bodies_;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return bodies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
};

// Encodes just its number, enough to tell which records were kept.
struct Closed : RequestRecord {
  explicit Closed(int n) : n(n) {}
  std::string Json() const override { return "{\"id\":\"" + std::to_string(n) + "\"}"; }
  int n;
};

// Waits until the history holds an entry with this payload.
bool waitForPayload(const std::string& payload) {
  for (int i = 0; i < 500; ++i) {
    if (handleGetLogs().find(payload) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(LogHistory, KeepsTheLast512AndFiltersByLevel) {
  Pushes pushes;
  handleClearLogs();
  EXPECT_EQ(handleGetLogs(), "[]");
  log::SetLevel(log::LogLevel::Info);
  ensureLogSubscriber();
  ensureLogSubscriber();  // a second call makes no second subscription
  for (int i = 0; i < 600; ++i) {
    recordLogHistory(log::LogLevel::Info, "line " + std::to_string(i), i);
  }
  auto all = nlohmann::json::parse(handleGetLogs());
  ASSERT_EQ(all.size(), kLogHistoryLimit);
  // 600 lines into 512 places drop the first 88, numbers 0 to 87.
  EXPECT_EQ(all.front()["Payload"], "line 88");
  EXPECT_EQ(all.back()["Payload"], "line 599");
  EXPECT_EQ(all.front().begin().key(), "LogLevel") << "keys in declared order";

  // Through the engine's log: below the level nothing is kept; with pushing
  // off only errors are pushed.
  logPushEnabled = false;
  log::SetLevel(log::LogLevel::Warning);
  log::Infoln("quiet info");
  log::Warnln("kept warning");
  log::Errorln("pushed error");
  // Events are read in order, so once the error is in the history the two earlier lines have been
  // handled too.
  ASSERT_TRUE(waitForPayload("pushed error"));
  EXPECT_EQ(handleGetLogs().find("quiet info"), std::string::npos);
  EXPECT_NE(handleGetLogs().find("kept warning"), std::string::npos);
  // The push follows the append, so finding the entry in the history does not yet mean the message
  // was sent.
  auto got = pushes.waitFor(1);
  // Exactly one: the warning was kept but not pushed.
  ASSERT_EQ(got.size(), 1u);
  auto msg = nlohmann::json::parse(got[0]);
  EXPECT_EQ(msg["type"], "log");
  EXPECT_EQ(msg["data"]["LogLevel"], "error");
  EXPECT_EQ(msg["data"]["Payload"], "pushed error");

  logPushEnabled = true;
  log::Warnln("pushed warning");
  EXPECT_EQ(pushes.waitFor(2).size(), 2u);
  logPushEnabled = false;
  log::SetLevel(log::LogLevel::Info);

  // After the subscription ends, a new one records again.
  endLogSubscriber();
  // Would do nothing if ending the subscription had left the old handle set.
  ensureLogSubscriber();
  log::Warnln("after resubscribe");
  EXPECT_TRUE(waitForPayload("after resubscribe"));
  endLogSubscriber();
}

TEST(RequestHistory, KeepsTheLast1024AndPushesOnlyWhileTracking) {
  Pushes pushes;
  handleClearRequests();
  EXPECT_EQ(handleGetRequests(), "[]");
  trackRequests = false;
  for (int i = 0; i < 1100; ++i) recordRequestHistory(std::make_shared<Closed>(i));
  auto all = nlohmann::json::parse(handleGetRequests());
  ASSERT_EQ(all.size(), kRequestHistoryLimit);
  // 1100 records into 1024 places drop the first 76, numbers 0 to 75.
  EXPECT_EQ(all.front()["id"], "76");
  EXPECT_EQ(all.back()["id"], "1099");
  EXPECT_EQ(pushes.size(), 0u);
  trackRequests = true;
  recordRequestHistory(std::make_shared<Closed>(5000));
  auto got = pushes.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Compares the raw text, so the record's JSON must be embedded as an object and not as a quoted
  // string.
  EXPECT_EQ(got[0], R"({"type":"request","data":{"id":"5000"}})");
  trackRequests = false;
  EXPECT_TRUE(handleClearRequests());
  EXPECT_EQ(handleGetRequests(), "[]");
}

}  // namespace
}  // namespace bk::core
