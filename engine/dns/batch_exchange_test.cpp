/*
 * Runs BatchExchange against scripted upstreams on a fake clock, so the five second limit passes
 * without real waiting. Run spawns the exchange on the test's own io_context, then takes turns
 * between running handlers and moving the clock until a result is there. The cases cover a refusal
 * losing to a later good answer, the error text when nobody answers well, and a fixed-rcode client
 * cutting the walk short.
 */
#include "engine/dns/batch_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Answers after `yields` scheduler rounds with the given rcode, fails, or
// waits until its context ends.
class FakeClient : public DnsClient {
 public:
  enum class Mode { kAnswer, kFail, kHang };
  FakeClient(std::string name, Mode mode, std::uint16_t rc = 0, int yields = 0, bool fixed = false)
      : name_(std::move(name)), mode_(mode), rc_(rc), yields_(yields), fixed_(fixed) {}
  std::string Address() const override { return name_; }
  bool IsFixedRcode() const override { return fixed_; }
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr ctx, const Message& q) override {
    ++calls;
    auto ex = co_await asio::this_coro::executor;
    // Each post sends the coroutine to the back of the queue, so five yields answer later than
    // none.
    for (int i = 0; i < yields_; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (mode_ == Mode::kHang) {
      while (!ctx->Done().stop_requested()) co_await asio::post(ex, asio::use_awaitable);
      co_return Fail(Error::Timeout(name_ + ": i/o timeout"));
    }
    if (mode_ == Mode::kFail) co_return Fail(name_ + " failed");
    Message r = q.Reply();
    r.header.rcode = rc_;
    r.answer.push_back(RR::MakeA(q.question[0].name, 60, {1, 2, 3, static_cast<std::uint8_t>(yields_)}));
    co_return r;
  }
  int calls = 0;

 private:
  std::string name_;
  Mode mode_;
  std::uint16_t rc_;
  int yields_;
  bool fixed_;
};

struct BatchTest : ::testing::Test {
  ScopedFakeClock clock;
  asio::io_context io;
  Result<BatchResult> Run(std::vector<DnsClientPtr> clients) {
    std::optional<Result<BatchResult>> out;
    asio::co_spawn(io, BatchExchange(Context::Background(), std::move(clients), Message::Query("a.example", type::kA)),
                   [&](std::exception_ptr e, Result<BatchResult> r) {
                     if (e) std::rethrow_exception(e);
                     out = std::move(r);
                   });
    // The clock moves one second after each round without a result, so hanging clients meet the
    // five second limit after about five rounds; the bound of 10000 keeps a stuck exchange from
    // looping forever.
    for (int i = 0; i < 10000 && !out; ++i) {
      io.run_for(1ms);
      if (!out) clock->Advance(1s);
    }
    // An io_context that ran out of work stays stopped and runs nothing more until it is
    // restarted.
    io.restart();
    io.run_for(10ms);  // let the losers finish
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : Result<BatchResult>(Fail("no result"));
  }
};

// The refusal arrives first but counts as a failure, and the hanging client must not hold up the
// good answer.
TEST_F(BatchTest, RefusedLosesToALaterGoodAnswer) {
  auto r = Run({std::make_shared<FakeClient>("refuser", FakeClient::Mode::kAnswer, rcode::kRefused, 0),
                std::make_shared<FakeClient>("good", FakeClient::Mode::kAnswer, rcode::kSuccess, 5),
                std::make_shared<FakeClient>("hang", FakeClient::Mode::kHang)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->msg.header.rcode, rcode::kSuccess);
  EXPECT_TRUE(r->cache);
}

TEST_F(BatchTest, AllFailingCombinesTheFirstError) {
  auto r = Run({std::make_shared<FakeClient>("a", FakeClient::Mode::kHang),
                std::make_shared<FakeClient>("b", FakeClient::Mode::kHang)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("all DNS requests failed, first error: ", 0), 0u) << r.error().Message();
  // The timeout is still found through the cause inside the combined error.
  EXPECT_TRUE(r.error().IsTimeout());

  // With nobody asked there is no first error, so the plain text comes back.
  auto empty = Run({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "all DNS requests failed");

  auto servfail = Run({std::make_shared<FakeClient>("sf", FakeClient::Mode::kAnswer, rcode::kServerFailure)});
  ASSERT_FALSE(servfail);
  EXPECT_EQ(servfail.error().Message(), "all DNS requests failed, first error: server failure: SERVFAIL");
}

TEST_F(BatchTest, FixedRcodeClientEndsTheWalk) {
  auto later = std::make_shared<FakeClient>("later", FakeClient::Mode::kAnswer);
  // The fixed client stands first in the list, so the walk returns before it starts the later one.
  auto r = Run({std::make_shared<FakeClient>("fixed", FakeClient::Mode::kAnswer, rcode::kRefused, 0, true), later});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg.header.rcode, rcode::kRefused);  // passed through, not a failure
  EXPECT_FALSE(r->cache);
  EXPECT_EQ(later->calls, 0);
}

}  // namespace
}  // namespace bk::dns
