/*
 * Drives the fetcher and the two provider types built from payloads on a fake clock, so waits of
 * minutes pass at once and can be checked to the second. A scripted vehicle hands out pushed
 * bodies and counts reads; a read with nothing pushed fails. The usual pattern is to start the
 * first load, let background tasks run until one sleeps, advance the clock, and let them run again
 * before checking. Tests with files work in a temporary directory of their own and remove it at
 * the end.
 */
#include "engine/adapter/provider/fetcher.h"
#include "engine/adapter/provider/set_provider.h"
#include "engine/adapter/provider/test_fakes_test.h"
#include "engine/common/net/test_util.h"
#include "engine/component/resource/vehicle.h"

#include <gtest/gtest.h>

#include <fstream>

namespace bk::provider {
namespace {

using namespace testing;
using net::testing::RunCo;
using StrFetcher = Fetcher<std::string>;

// Text starting with "bad" stands for content that does not parse; anything else, the empty string
// included, is accepted unchanged.
Result<std::string> ParseText(std::string_view s) {
  if (s.starts_with("bad")) return Fail("parse error");
  return std::string(s);
}

// The process id keeps parallel runs apart, since an unseeded rand gives the same numbers in every
// process. The caller removes the directory.
std::string TempDir() {
  std::string d = std::filesystem::temp_directory_path() / fmt::format("groups-fetch-{}-{}", ::getpid(), std::rand());
  std::filesystem::create_directories(d);
  return d;
}

// Runs task to its end without waiting for background tasks (which sleep
// on the fake clock) to finish.
template <class T>
T Drive(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // An optional, because the result exists only after the task has ended and T need not have a
  // default constructor.
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  // poll does not block, so a task that itself waits on the fake clock cannot finish here; the
  // bound ends the loop in that case. An io_context that ran out of work stays stopped, hence the
  // restart before each poll.
  for (int i = 0; i < 100000 && !out && !err; ++i) {
    io.restart();
    io.poll();
  }
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// Runs the io_context until the fake clock has a sleeper, so Advance wakes it.
void RunUntilSleeping(boost::asio::io_context& io, FakeClock& clock) {
  for (int i = 0; i < 1000 && clock.Sleepers() == 0; ++i) {
    io.restart();
    io.poll();
  }
  // The loop body is skipped when a sleeper is already there, so this pass makes sure that ready
  // handlers run at least once.
  io.restart();
  io.poll();
}

TEST(Fetcher, BackoffWaitsThenIntervalAfterSuccess) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  auto dir = TempDir();
  auto v = std::make_shared<ScriptVehicle>(dir + "/sub.yaml");
  std::vector<std::string> updates;
  auto f = std::make_shared<StrFetcher>("sub", std::chrono::seconds(60), v, ParseText,
                                        [&](std::string s) { updates.push_back(s); });
  // The first download fails: no earlier content, so the first retry comes at once.
  EXPECT_FALSE(Drive(io, f->Initial()));
  RunUntilSleeping(io, *clock);
  // The first read came from Initial and the second from the pull loop, whose first wait is
  // negative because no update time is known.
  EXPECT_EQ(v->Reads(), 2);
  v->Push(std::string("good"));
  // Two failures have been counted by now, so the back-off asks for 10 s doubled twice, which is
  // 40 s and shorter than the interval.
  clock->Advance(std::chrono::seconds(40));
  RunUntilSleeping(io, *clock);
  EXPECT_EQ(updates, (std::vector<std::string>{"good"}));
  std::ifstream written(dir + "/sub.yaml");
  std::string body((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(body, "good") << "downloads are written to the vehicle's file";

  // After a success the interval; then three failures wait 20 s, 40 s, 60 s.
  clock->Advance(std::chrono::seconds(60));
  RunUntilSleeping(io, *clock);
  // Two failed reads, the good one, and one more after the interval. Nothing was pushed for the
  // fourth, so it fails and starts the count at 1.
  EXPECT_EQ(v->Reads(), 4);
  // The third wait would be 80 s by doubling, but the 60 s interval caps it.
  for (int wait : {20, 40, 60}) {
    int before = v->Reads();
    // Stops one second short to show that the retry does not come early; the last second must then
    // trigger exactly one read.
    clock->Advance(std::chrono::seconds(wait - 1));
    RunUntilSleeping(io, *clock);
    EXPECT_EQ(v->Reads(), before) << "wait " << wait;
    clock->Advance(std::chrono::seconds(1));
    RunUntilSleeping(io, *clock);
    EXPECT_EQ(v->Reads(), before + 1) << "wait " << wait;
  }

  // Not modified resets the back-off; content that does not parse is kept
  // out and retried after 20 s.
  v->Push(std::string());
  v->Push(std::string("bad one"));
  clock->Advance(std::chrono::seconds(60));
  RunUntilSleeping(io, *clock);
  EXPECT_EQ(f->Attempts(), 0);
  clock->Advance(std::chrono::seconds(60));
  RunUntilSleeping(io, *clock);
  EXPECT_EQ(f->Attempts(), 1);
  int before = v->Reads();
  // A parse failure counts like a failed read: one attempt gives 20 s, not the full interval.
  clock->Advance(std::chrono::seconds(20));
  RunUntilSleeping(io, *clock);
  EXPECT_EQ(v->Reads(), before + 1);
  EXPECT_EQ(updates, (std::vector<std::string>{"good"}));
  f->Close();
  std::filesystem::remove_all(dir);
}

TEST(Fetcher, FreshLocalFileMeansNoDownloadAtStartAndSideUpdate) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  auto dir = TempDir();
  std::string path = dir + "/sub.yaml";
  std::ofstream(path) << "local";
  // The fake wall clock is set to the file's own time, so its age is 0 and nothing is forced; the
  // first pull would come after 3600 s.
  clock->SetWall(std::chrono::time_point_cast<Duration>(
      std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path))));
  auto v = std::make_shared<ScriptVehicle>(path);
  std::vector<std::string> updates;
  auto f = std::make_shared<StrFetcher>("sub", std::chrono::seconds(3600), v, ParseText,
                                        [&](std::string s) { updates.push_back(s); });
  auto first = Drive(io, f->Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "local");
  RunUntilSleeping(io, *clock);
  EXPECT_EQ(v->Reads(), 0);
  // The digest equals that of the loaded file, so the text is neither parsed nor handed to the
  // hook.
  auto same = Drive(io, f->SideUpdate("local")).value();
  EXPECT_TRUE(same.unchanged);
  auto other = Drive(io, f->SideUpdate("pushed")).value();
  EXPECT_FALSE(other.unchanged);
  EXPECT_EQ(updates.back(), "pushed");
  f->Close();
  std::filesystem::remove_all(dir);
}

// The age of 120 s exceeds the 60 s interval, which forces a pull. The first wait, 60 - 120 = -60
// s, was computed before it and leads straight to a second pull.
TEST(Fetcher, StaleLocalFileForcesARefreshTwice) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  auto dir = TempDir();
  std::string path = dir + "/sub.yaml";
  std::ofstream(path) << "old";
  // The file was fetched two intervals ago.
  clock->SetWall(std::chrono::time_point_cast<Duration>(
                     std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path))) +
                 std::chrono::seconds(120));
  auto v = std::make_shared<ScriptVehicle>(path);
  v->Push(std::string("new"));
  // Needed for the second pull, which would otherwise fail. Its digest is already held, so "new"
  // reaches the hook once.
  v->Push(std::string("new"));
  std::vector<std::string> updates;
  auto f = std::make_shared<StrFetcher>("sub", std::chrono::seconds(60), v, ParseText,
                                        [&](std::string s) { updates.push_back(s); });
  auto first = Drive(io, f->Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "old") << "the file serves at once";
  RunUntilSleeping(io, *clock);
  EXPECT_EQ(v->Reads(), 2) << "forced pull, then the first wait already elapsed";
  EXPECT_EQ(updates, (std::vector<std::string>{"old", "new"}));
  f->Close();
  std::filesystem::remove_all(dir);
}

TEST(Fetcher, EditedLocalFileReloadsAfterQuietPeriod) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  auto dir = TempDir();
  std::string path = dir + "/local.yaml";
  std::ofstream(path) << "v1";
  std::vector<std::string> updates;
  auto f = std::make_shared<StrFetcher>("local", std::chrono::seconds(3600),
                                        std::make_shared<component::resource::FileVehicle>(path), ParseText,
                                        [&](std::string s) { updates.push_back(s); });
  ASSERT_TRUE(Drive(io, f->Initial()));
  EXPECT_EQ(updates, (std::vector<std::string>{"v1"}));
  std::ofstream(path) << "v2";
  // File events arrive in real time, so this loop uses the real clock and a deadline; only the
  // quiet period sleeps on the fake one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (clock->Sleepers() == 0 && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(clock->Sleepers(), 0u) << "the write was seen";
  EXPECT_EQ(updates.size(), 1u) << "nothing before the file is quiet";
  // Ends the quiet period; the reload that follows needs real time again to run.
  clock->Advance(std::chrono::milliseconds(100));
  for (int i = 0; i < 100 && updates.size() < 2; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(updates, (std::vector<std::string>{"v1", "v2"}));
  f->Close();
  // Lets handlers cancelled by Close run before the directory and the io_context go away.
  io.restart();
  io.run_for(std::chrono::milliseconds(10));
  std::filesystem::remove_all(dir);
}

TEST(ProxySetProvider, PayloadFirstThenVersionsPerChange) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  auto dir = TempDir();
  auto v = std::make_shared<ScriptVehicle>(dir + "/p.yaml");
  ProxiesParserOption po;
  po.Name = "sub";
  po.ParseProxy = MapParser();
  auto parser = NewProxiesParser(po).value();
  // The payload fills the list before any load and does not count as a version, so the provider
  // starts at 0.
  std::vector<structure::Value> payload{structure::Value::MakeMap({{"name", "seed"}, {"type", "ss"}})};
  auto pd = NewProxySetProvider("sub", std::chrono::seconds(60), payload, parser, v, NewHealthCheck({})).value();
  pd->SetCacheFile(component::profile::cachefile::CacheFile::Open(dir + "/cache.db"));
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"seed"}));
  EXPECT_EQ(pd->Version(), 0u);
  v->Push(std::string("proxies: [{name: a, type: ss}]"));
  ASSERT_TRUE(Drive(io, pd->Initial()));
  EXPECT_EQ(pd->Version(), 1u);
  v->Push(std::string("proxies: [{name: a, type: ss}]"));
  ASSERT_TRUE(Drive(io, pd->Update()));
  EXPECT_EQ(pd->Version(), 1u) << "same content: no replacement";
  v->Push(std::string("proxies: [{name: b, type: ss}]"));
  ASSERT_TRUE(Drive(io, pd->Update()));
  EXPECT_EQ(pd->Version(), 2u);
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"b"}));
  // Broken YAML: the update must report an error and leave the list as it was.
  v->Push(std::string("bad: yaml: ["));
  EXPECT_FALSE(Drive(io, pd->Update()));
  EXPECT_EQ(Names(pd->Proxies()), (std::vector<std::string>{"b"})) << "a bad download keeps the list";

  pd->OnSubscriptionHeader("upload=1; download=2; total=3; expire=4");
  // An empty header must not wipe the figures taken from the one before; the JSON below still
  // shows them.
  pd->OnSubscriptionHeader("");
  auto json = pd->MarshalJSON().value();
  EXPECT_NE(json.find(R"("vehicleType":"HTTP")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("subscriptionInfo":{"Upload":1,"Download":2,"Total":3,"Expire":4})"), std::string::npos)
      << json;
  ASSERT_TRUE(pd->Close());
  std::filesystem::remove_all(dir);
}

TEST(InlineProvider, UpdateMovesOnlyTheTime) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  ProxiesParserOption po;
  po.ParseProxy = MapParser();
  auto parser = NewProxiesParser(po).value();
  auto pd = NewInlineProvider("in", {structure::Value::MakeMap({{"name", "x"}, {"type", "ss"}})}, parser,
                              NewHealthCheck({}))
                .value();
  auto before = pd->MarshalJSON().value();
  // Without this step both JSON texts would carry the same time and the comparison below would
  // fail.
  clock->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Drive(io, pd->Update()));
  auto after = pd->MarshalJSON().value();
  EXPECT_NE(before, after);
  EXPECT_NE(after.find(R"("vehicleType":"Inline")"), std::string::npos);
  // The version stays at 0 because the update brings no new proxies.
  EXPECT_EQ(pd->Version(), 0u);
  EXPECT_FALSE(NewInlineProvider("in", {}, parser, NewHealthCheck({}))) << "an empty payload has no proxy";
}

}  // namespace
}  // namespace bk::provider
