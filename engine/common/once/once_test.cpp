/*
 * Counts how often a guarded function really runs, across repeated calls, a reset and exceptions.
 * Once is tested directly first, including a reset from a second thread, and then through OnceFunc
 * and OnceValue, which store a failure in order to repeat it.
 */
#include "engine/common/once/once.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace bk::once {
namespace {

TEST(OnceTest, ResetRunsAgain) {
  Once o;
  int runs = 0;
  EXPECT_FALSE(o.Done());
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_TRUE(Done(o));
  EXPECT_EQ(runs, 1);
  Reset(o);
  EXPECT_FALSE(o.Done());
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(OnceTest, ThrowingFunctionStillCountsAsRun) {
  Once o;
  EXPECT_THROW(o.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  // The flag is set by a destructor inside Do, which also runs while the exception leaves.
  EXPECT_TRUE(o.Done());
}

TEST(OnceTest, ResetDuringRunTakesEffectAfterIt) {
  Once o;
  std::atomic<bool> inside{false}, release{false}, reset_done{false};
  std::thread runner([&] {
    o.Do([&] {
      inside = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!inside) std::this_thread::yield();
  // Do holds the mutex for as long as its function runs, and Reset needs the same mutex.
  std::thread resetter([&] {
    o.Reset();
    reset_done = true;
  });
  // The reset waits for the running function instead of re-arming under it.
  for (int i = 0; i < 1000 && !reset_done; ++i) std::this_thread::yield();
  // This cannot fail by bad timing: release is still false, so the runner cannot have given up the
  // mutex.
  EXPECT_FALSE(reset_done);
  release = true;
  runner.join();
  resetter.join();
  // The run stores 1 before it unlocks and the reset stores 0 afterwards, so the guard ends up
  // re-armed.
  EXPECT_FALSE(o.Done());
  int runs = 0;
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(OnceFuncTest, RunsOnceAndRepeatsFailure) {
  int runs = 0;
  auto f = OnceFunc([&] { ++runs; });
  f();
  f();
  EXPECT_EQ(runs, 1);

  int throws = 0;
  auto g = OnceFunc([&] {
    ++throws;
    throw std::runtime_error("boom");
  });
  EXPECT_THROW(g(), std::runtime_error);
  EXPECT_THROW(g(), std::runtime_error);
  // The second throw came from the stored exception, not from another run.
  EXPECT_EQ(throws, 1);
}

TEST(OnceValueTest, ValueAndRepeatedFailure) {
  int runs = 0;
  // A second run would return 20, so the value shows it as well as the counter.
  auto v = OnceValue([&] { return ++runs * 10; });
  EXPECT_EQ(v(), 10);
  EXPECT_EQ(v(), 10);
  EXPECT_EQ(runs, 1);

  int throws = 0;
  auto bad = OnceValue([&]() -> int {
    ++throws;
    throw std::runtime_error("no pool");
  });
  for (int i = 0; i < 3; ++i) {
    try {
      bad();
      // Reached only if bad() returns instead of throwing.
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no pool");
    }
  }
  EXPECT_EQ(throws, 1);
}

}  // namespace
}  // namespace bk::once
