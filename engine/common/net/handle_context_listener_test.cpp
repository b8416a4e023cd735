/*
 * Drives the handshaking listener with a scripted inner listener and connections that record being
 * closed. Handshake lambdas spin on flags through Yield, which lets a test decide which handshake
 * finishes first. The cases cover closing before use, delivery in finishing order, retry after
 * temporary errors under a fake clock, and cleanup of connections that nobody took.
 */
#include "engine/common/net/handle_context_listener.h"

#include "engine/common/net/op_error.h"
#include "engine/common/net/test_util.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace bk::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::RunCo;
namespace asio = boost::asio;

// Posts the coroutine to the back of its executor's queue. A polling loop without this would never
// suspend, so the coroutine that should change its flag could not run on the same thread.
asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A connection that only carries a name.
class Named final : public testing::OpaqueConn {
 public:
  explicit Named(std::string n) : OpaqueConn(nullptr), name(std::move(n)) {}
  Status Close() override {
    closed = true;
    return Ok();
  }
  std::string name;
  bool closed = false;
};

// Hands out scripted accept results; then waits until closed.
class ScriptListener final : public Listener {
 public:
  std::deque<Result<ConnPtr>> script;
  int accepts = 0;
  bool closed = false;
  awaitable<Result<ConnPtr>> Accept() override {
    // Counted on entry, before any waiting, so a count of zero proves that the loop never called
    // Accept.
    accepts++;
    while (script.empty() && !closed) co_await Yield();
    // Queued results are delivered even after Close; the closed error appears only once the script
    // is empty.
    if (script.empty()) co_return Fail(ErrNetClosed());
    auto r = std::move(script.front());
    script.pop_front();
    co_return r;
  }
  Status Close() override {
    closed = true;
    return Ok();
  }
  AddrPtr Addr() const override { return nullptr; }
};

// Close marks the listener as started and stores the closed error, so the later Accept returns
// that error without spawning the loop.
TEST(HandleContextListener, ClosedBeforeAcceptNeverAccepts) {
  asio::io_context io;
  auto inner = std::make_shared<ScriptListener>();
  auto l = NewHandleContextListener({}, inner, [](std::stop_token, ConnPtr c) -> awaitable<Result<ConnPtr>> { co_return c; });
  EXPECT_TRUE(l->Close());
  RunCo(io, [&]() -> awaitable<void> {
    auto r = co_await l->Accept();
    EXPECT_TRUE(!r && r.error().Is(ErrNetClosed()));
  }());
  EXPECT_EQ(inner->accepts, 0);
}

TEST(HandleContextListener, OrderOfFinishAndFailures) {
  asio::io_context io;
  auto inner = std::make_shared<ScriptListener>();
  auto a = std::make_shared<Named>("A");
  auto b = std::make_shared<Named>("B");
  auto bad = std::make_shared<Named>("bad");
  inner->script = {ConnPtr(a), ConnPtr(bad), ConnPtr(b)};
  bool release_a = false;
  auto handle = [&](std::stop_token, ConnPtr c) -> awaitable<Result<ConnPtr>> {
    auto* n = static_cast<Named*>(c.get());
    if (n->name == "bad") co_return Fail("handshake failed");
    // A is accepted first but held until release_a is set, while B completes at once. B must
    // therefore come out first even though it is last in the script.
    if (n->name == "A") {
      while (!release_a) co_await Yield();
    }
    co_return c;
  };
  auto l = NewHandleContextListener({}, inner, handle);
  RunCo(io, [&]() -> awaitable<void> {
    auto first = co_await l->Accept();
    EXPECT_TRUE(first && first->get() == b.get());
    release_a = true;
    auto second = co_await l->Accept();
    EXPECT_TRUE(second && second->get() == a.get());
    // A failed handshake produces no result from Accept; its closed connection is the visible
    // trace.
    EXPECT_TRUE(bad->closed);
    // A fatal accept error ends the listener and is returned from then on.
    inner->script.push_back(Fail("accept failed for good"));
    auto end = co_await l->Accept();
    EXPECT_TRUE(!end && end.error().Message() == "accept failed for good");
    // The channel is closed by now and err_ keeps its value, so the same message comes back
    // without another accept.
    auto again = co_await l->Accept();
    EXPECT_TRUE(!again && again.error().Message() == "accept failed for good");
  }());
}

TEST(HandleContextListener, TransientAcceptErrorsAreRetried) {
  asio::io_context io;
  ScopedFakeClock clock;
  auto inner = std::make_shared<ScriptListener>();
  // The system error sits inside an operation error, so the check has to find it further down the
  // chain. FromSysCode is used because it keeps the code reachable.
  auto emfile = MakeOpError("accept", "tcp", nullptr, nullptr,
                            FromSysCode(boost::system::error_code(EMFILE, boost::system::system_category())));
  EXPECT_TRUE(IsTemporaryAcceptError(emfile));
  EXPECT_FALSE(IsTemporaryAcceptError(Error("other")));
  auto c = std::make_shared<Named>("C");
  inner->script = {Fail(emfile), Fail(emfile), ConnPtr(c)};
  auto l = NewHandleContextListener({}, inner, [](std::stop_token, ConnPtr c) -> awaitable<Result<ConnPtr>> { co_return c; });
  RunCo(io, [&]() -> awaitable<void> {
    // Each advance waits until the accept loop is asleep, so it ends a pause that has really
    // begun. The two EMFILE results cause pauses of 5 ms and 10 ms, and one second is more than
    // enough for either.
    auto drive = [&]() -> awaitable<void> {
      for (int i = 0; i < 2; i++) {
        while (clock->Sleepers() == 0) co_await Yield();
        clock->Advance(std::chrono::seconds(1));
      }
    };
    auto take = [&]() -> awaitable<void> {
      auto r = co_await l->Accept();
      EXPECT_TRUE(r && r->get() == c.get());
    };
    // Both sides have to run together: take cannot finish until drive has moved the clock past the
    // two pauses.
    co_await (take() && drive());
    (void)l->Close();
  }());
}

TEST(HandleContextListener, CloseDrainsFinishedHandshakes) {
  asio::io_context io;
  auto inner = std::make_shared<ScriptListener>();
  auto d = std::make_shared<Named>("D");
  inner->script = {ConnPtr(d)};
  std::stop_token seen;
  bool finish = false;
  auto l = NewHandleContextListener({}, inner, [&](std::stop_token st, ConnPtr c) -> awaitable<Result<ConnPtr>> {
    // Keeps the token so that the end of the test can check that Close requested stop on it.
    seen = st;
    while (!finish) co_await Yield();
    co_return c;
  });
  RunCo(io, [&]() -> awaitable<void> {
    // Start accepting, but give up the wait: the handshake's hand-over then
    // finds no taker until Close drains it.
    auto starter = [&]() -> awaitable<void> {
      using namespace std::chrono_literals;
      asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
      // The timer expires at once and the operator then cancels the pending Accept. The accept
      // loop was spawned separately and goes on running with its handshake.
      co_await (l->Accept() || t.async_wait(asio::use_awaitable));
    };
    co_await starter();
    finish = true;
    // These turns let the handshake see the flag and reach its hand-over before Close; the second
    // loop gives the drain time to take the connection and close it.
    for (int i = 0; i < 10; i++) co_await Yield();
    EXPECT_TRUE(l->Close());
    for (int i = 0; i < 10; i++) co_await Yield();
    EXPECT_TRUE(d->closed);
    EXPECT_TRUE(seen.stop_requested());
  }());
}

}  // namespace
}  // namespace bk::net
