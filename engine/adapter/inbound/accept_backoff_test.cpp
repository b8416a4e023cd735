/*
 * Drives the backoff on a fake clock, so the test checks the exact wait without real sleeping.
 * Coroutines run on the runtime's executors while the test thread blocks on or polls their
 * futures.
 */
#include "engine/adapter/inbound/accept_backoff.h"

#include "engine/common/async/runtime.h"
#include "engine/common/net/op_error.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace bk::adapter::inbound {
namespace {

Error Sys(int code) { return net::FromSysCode(boost::system::error_code(code, boost::system::system_category())); }

TEST(AcceptBackoff, WaitsOnlyOnResourceErrorsAndDoubles) {
  EXPECT_TRUE(IsResourceError(Error::Wrap("accept", Sys(EMFILE))));
  EXPECT_TRUE(IsResourceError(Sys(ENFILE)));
  EXPECT_FALSE(IsResourceError(Sys(ECONNABORTED)));
  EXPECT_FALSE(IsResourceError(Error("plain")));

  ScopedFakeClock clock;
  AcceptBackoff b;
  auto& rt = async::Runtime::Default();
  // A non-resource error returns without sleeping.
  boost::asio::co_spawn(rt.NextExecutor(), b.Failed(Sys(ECONNABORTED)), boost::asio::use_future).get();
  EXPECT_EQ(b.Next(), AcceptBackoff::kMin);

  // Failed runs on another thread, so the loop below waits until it is asleep; advancing the clock
  // earlier could miss the sleeper.
  auto done = boost::asio::co_spawn(rt.NextExecutor(), b.Failed(Sys(EMFILE)), boost::asio::use_future);
  while (clock->Sleepers() == 0) std::this_thread::yield();
  // A zero-length wait only polls: the sleep must still be pending.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock->Advance(AcceptBackoff::kMin);
  done.get();
  EXPECT_EQ(b.Next(), 2 * AcceptBackoff::kMin);
  b.Succeeded();
  EXPECT_EQ(b.Next(), AcceptBackoff::kMin);
}

}  // namespace
}  // namespace bk::adapter::inbound
