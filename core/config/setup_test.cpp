/*
 * Exercises preparation, reuse, expiry, setup and live updates against real temporary profile
 * files and the process-wide slot and active configuration. Coroutines run on the default runtime
 * while the test thread blocks for their result. Expiry tests replace the clock with a fake one,
 * so ten seconds pass without waiting, and they synchronise with the timer coroutines by counting
 * sleepers.
 */
#include "core/config/setup.h"

#include "engine/common/async/runtime.h"
#include "engine/config/test_fakes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace bk::core::config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs the task on a runtime executor and blocks until it ends; an exception in it is rethrown by
// get(). Call it from the test thread, as blocking a runtime thread could hold up the task itself.
template <class T>
T Await(asio::awaitable<T> task) {
  auto f = asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(task), asio::use_future);
  return f.get();
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy entries in the test profiles are built by fakes.
    engcfg::SetProxyBuilders(engcfg::testing_fakes::FakeBuilders());
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/bk-setup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    profile_ = dir_ + "/profile.yaml";
    Write(profile_, "mixed-port: 7890\nproxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
                    "rules: [\"MATCH,a\"]\n");
    params_.profile_path = profile_;
    params_.test_url = kDefaultTestUrl;
    (void)takePreparedSetup("");
  }
  void TearDown() override {
    (void)takePreparedSetup("");
    fs::remove_all(dir_);
  }
  static void Write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  // Reports a failure with EXPECT and returns nullptr, since a gtest ASSERT cannot be used in a
  // function that returns a value. Callers check the pointer before using it where a failure is
  // plausible.
  PreparedSetupPtr Prepare(const SetupParams& p) {
    auto r = Await(prepareSetup(p));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  }

  std::string dir_, profile_;
  SetupParams params_;
};

TEST_F(SetupTest, ValidatedSetupIsReusedOnceWithTheSameInputs) {
  auto first = Prepare(params_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reused);
  // SHA-256 gives 32 bytes, which are 64 hex digits.
  EXPECT_EQ(first->key.size(), 64u);
  storePreparedSetup(first);

  auto again = Prepare(params_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  // Reuse hands back the same object, not an equal copy.
  EXPECT_EQ(again.get(), first.get());
  // The slot is empty now: a second setup builds anew.
  auto third = Prepare(params_);
  EXPECT_FALSE(third->reused);
}

TEST_F(SetupTest, AnyChangedInputBuildsANewSetup) {
  auto base = Prepare(params_);
  ASSERT_TRUE(base);
  // Each entry alters one input of the key. The last one changes the file and leaves the
  // parameters alone, which shows that the profile's bytes count and not just its path.
  std::vector<std::function<void(SetupParams&)>> changes = {
      [](SetupParams& p) { p.test_url = "https://example.com/204"; },
      [](SetupParams& p) { p.age_secret_key = "AGE-SECRET-KEY-1X"; },
      [](SetupParams& p) {
        p.patch = PatchParams{};
        p.patch->select_global = true;
      },
      [this](SetupParams&) { Write(profile_, "mixed-port: 7891\n"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // Each round starts from the same plain profile, and the previous round's mismatch has already
    // emptied the slot.
    Write(profile_, "mixed-port: 7890\n");
    auto stored = Prepare(params_);
    storePreparedSetup(stored);
    SetupParams p = params_;
    changes[i](p);
    // The age key makes the profile parse fail only when the file is
    // encrypted; this one is plain, so the setup still succeeds.
    auto next = Await(prepareSetup(p));
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_FALSE((*next)->reused);
    EXPECT_NE((*next)->key, stored->key);
  }
  EXPECT_EQ(setupKey(params_, "a"), setupKey(params_, "a"));
}

TEST_F(SetupTest, StoredSetupExpiresAfterTenSeconds) {
  ScopedFakeClock clock;
  auto stored = Prepare(params_);
  storePreparedSetup(stored);
  // 11 seconds is past the limit of 10, so the result is the same whether the timer has emptied
  // the slot or the take itself finds the record expired.
  clock->Advance(std::chrono::seconds(11));
  auto next = Prepare(params_);
  EXPECT_FALSE(next->reused);
}

// Polls up to 500 times with 2 ms pauses, about one second. Timers start on a runtime thread, so
// advancing the clock before one sleeps would start its ten seconds too late.
bool WaitSleepers(FakeClock& clock, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (clock.Sleepers() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Timeline: stored at 0, stored again at 6 with expiry at 16, checked at 11. Both stores hold the
// same record, so only the generation keeps the first timer from emptying the slot.
TEST_F(SetupTest, StoringAgainRestartsTheLifetime) {
  ScopedFakeClock clock;
  std::size_t base = clock->Sleepers();
  auto stored = Prepare(params_);
  storePreparedSetup(stored);
  ASSERT_TRUE(WaitSleepers(*clock, base + 1));
  clock->Advance(std::chrono::seconds(6));
  // A second validation reuses the first and stores it again.
  auto again = Prepare(params_);
  ASSERT_TRUE(again->reused);
  storePreparedSetup(again);
  ASSERT_TRUE(WaitSleepers(*clock, base + 2));
  // The first store's timer fires now and must leave the slot alone.
  clock->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(WaitSleepers(*clock, base + 1));
  // The sleeper count drops when the timer wakes, possibly before its code has looked at the slot;
  // the pause gives it time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Prepare(params_)->reused);
}

TEST_F(SetupTest, ScriptedConfigDiscardsTheSlotAndIsDeleted) {
  storePreparedSetup(Prepare(params_));
  std::string script = dir_ + "/script.json";
  Write(script, R"({"mixed-port": 7000, "rules": ["MATCH,DIRECT"]})");
  SetupParams p = params_;
  p.scripted_config = script;
  auto s = Prepare(p);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->reused);
  EXPECT_EQ(s->cfg->General.MixedPort, 7000);
  // Preparing consumes the script file.
  EXPECT_FALSE(fs::exists(script));
  // The stored setup is gone.
  EXPECT_FALSE(Prepare(params_)->reused);
}

// Walks through one sequence in which later steps depend on earlier ones: a refused setup, a good
// one, a broken profile, then live updates.
TEST_F(SetupTest, FailuresLeaveTheActiveConfiguration) {
  SetupParams missing = params_;
  missing.profile_path = "";
  auto r = Await(setupConfig(missing));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "profile path is empty");

  auto ok = Await(setupConfig(params_));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto active = activeConfig();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->General.MixedPort, 7890);
  ASSERT_TRUE(keptRawConfig());
  EXPECT_TRUE(keptRawConfig()->proxies.empty());
  // Rules survive in the kept record although proxies are emptied.
  EXPECT_EQ(keptRawConfig()->rules, std::vector<std::string>{"MATCH,a"});

  // An unclosed YAML list fails to parse, which happens before anything is published.
  Write(profile_, "mixed-port: [\n");
  auto bad = Await(setupConfig(params_));
  ASSERT_FALSE(bad.has_value());
  // Compares pointers: the very same object is still active.
  EXPECT_EQ(activeConfig(), active);

  auto upd = DecodeUpdateParams(nlohmann::json::parse(R"({"mixed-port": 7999, "mode": "global"})"));
  ASSERT_TRUE(upd.has_value());
  ASSERT_TRUE(Await(updateConfig(*upd)).has_value());
  EXPECT_EQ(activeConfig()->General.MixedPort, 7999);
  EXPECT_EQ(activeConfig()->General.Mode, engcfg::TunnelMode::Global);
  EXPECT_EQ(active->General.MixedPort, 7890);  // readers keep their value

  // A TUN object without "enable" turns the TUN off; members it leaves out
  // keep their values.
  auto tun_on = DecodeUpdateParams(nlohmann::json::parse(
      R"({"tun": {"enable": true, "device": "tun9", "stack": "system", "route-address": ["10.0.0.0/8"]}})"));
  ASSERT_TRUE(tun_on.has_value()) << tun_on.error().Message();
  ASSERT_TRUE(Await(updateConfig(*tun_on)).has_value());
  auto tun_off = DecodeUpdateParams(nlohmann::json::parse(R"({"tun": {"stack": "gvisor"}})"));
  ASSERT_TRUE(tun_off.has_value());
  ASSERT_TRUE(Await(updateConfig(*tun_off)).has_value());
  // The reference stays valid because the active configuration owns the object and the decoding
  // calls below do not replace it.
  const auto& tun = activeConfig()->General.Tun;
  EXPECT_FALSE(tun.enable);
  EXPECT_EQ(tun.device, "tun9");
  ASSERT_EQ(tun.route_address.size(), 1u);
  EXPECT_EQ(tun.route_address[0].String(), "10.0.0.0/8");

  // Decoding alone refuses these, so no update is attempted.
  EXPECT_FALSE(DecodeUpdateParams(nlohmann::json::parse(R"({"mode": "sideways"})")).has_value());
  EXPECT_FALSE(DecodeUpdateParams(nlohmann::json::parse(R"({"mixed-port": "1"})")).has_value());
  EXPECT_FALSE(DecodeUpdateParams(nlohmann::json::parse(R"({"tun": {"stack": "nope"}})")).has_value());
}

TEST(SetupResultJson, AllKeysAlwaysWritten) {
  SetupResult r;
  EXPECT_EQ(r.Json(), R"({"message":"","global":"","direct-rules-retargeted":0})");
}

}  // namespace
}  // namespace bk::core::config
