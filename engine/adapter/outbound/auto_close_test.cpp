/*
 * Checks that the wrapper closes its inner adapter once, and not while a connection still refers
 * to it. A fake adapter counts closes in a shared counter that outlives it, since the count is
 * read after the adapter is gone. The tests poll that counter because a close started by the
 * destructor runs as a posted task.
 */
#include "engine/adapter/outbound/auto_close.h"

#include "engine/adapter/outbound/direct.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

#include <future>

namespace bk::outbound {
namespace {

using net::testing::RunCo;

// A reject outbound that counts its closes and fails them.
class Counting final : public Base {
 public:
  explicit Counting(std::shared_ptr<std::atomic<int>> n) : Base(opt()), closes(std::move(n)) {}
  Status Close() override {
    ++*closes;
    // Failing shows that the second Close returns the stored error instead of a fresh success.
    return Fail("close failed");
  }
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override {
    co_return co_await reject_->DialContext(ctx, m);
  }
  std::shared_ptr<std::atomic<int>> closes;

 private:
  static BaseOption opt() {
    BaseOption o;
    o.Name = "counted";
    o.Type = constant::AdapterType::Http;
    return o;
  }
  std::shared_ptr<Reject> reject_ = NewReject();
};

void WaitFor(const std::shared_ptr<std::atomic<int>>& n, int want) {
  // The automatic close runs on the blocking pool.
  for (int i = 0; i < 2000 && n->load() != want; ++i) {
    // Waiting for a task of its own gives work posted earlier a chance to run between two looks at
    // the counter.
    std::promise<void> p;
    boost::asio::post(async::Runtime::Default().Blocking(), [&] { p.set_value(); });
    p.get_future().wait();
  }
}

TEST(AutoClose, ExplicitCloseOnceWithTheKeptError) {
  auto n = std::make_shared<std::atomic<int>>(0);
  {
    auto a = NewAutoCloseProxyAdapter(std::make_shared<Counting>(n));
    auto e1 = a->Close();
    auto e2 = a->Close();
    ASSERT_FALSE(e1);
    ASSERT_FALSE(e2);
    EXPECT_EQ(e1.error().Message(), "close failed");
    EXPECT_EQ(e2.error().Message(), "close failed");
  }
  WaitFor(n, 1);
  EXPECT_EQ(n->load(), 1);
}

TEST(AutoClose, ConnectionsKeepTheAdapterOpen) {
  boost::asio::io_context io;
  auto n = std::make_shared<std::atomic<int>>(0);
  auto a = NewAutoCloseProxyAdapter(std::make_shared<Counting>(n));
  auto c = RunCo(io, a->DialContext(Context::Background(), std::make_shared<constant::Metadata>())).value();
  EXPECT_EQ(c->Chains(), (constant::Chain{"REJECT"}));
  a.reset();  // the Proxy record lets go
  // The count should stay 0, so this goes through all 2000 rounds and gives a wrong early close
  // time to show.
  WaitFor(n, 1);
  EXPECT_EQ(n->load(), 0);
  c.reset();  // the last connection goes
  WaitFor(n, 1);
  EXPECT_EQ(n->load(), 1);
}

}  // namespace
}  // namespace bk::outbound
