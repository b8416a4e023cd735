/*
 * Tests the two Conn wrappers that run a caller's function on the first write or on close.
 * FakeConn is the wrapped connection: its write outcomes follow a script and it counts closes, so
 * a test can compare what the callback saw with what reached the inner connection. Writes are
 * coroutines driven through RunCo, while closes are plain calls, made from two threads at once in
 * the close test.
 */
#include "engine/common/callback/callback_conn.h"

#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

#include <thread>

namespace bk::callback {
namespace {

using net::testing::Bytes;
using net::testing::RunCo;

class FakeConn final : public constant::Conn {
 public:
  // Outcomes for the coming writes, taken from the front; once the list is empty, writes succeed.
  std::vector<bool> write_results;
  int closes = 0;
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    bool ok = write_results.empty() || write_results.front();
    if (!write_results.empty()) write_results.erase(write_results.begin());
    if (!ok) co_return Fail("write failed");
    co_return b.size();
  }
  Status Close() override {
    closes++;
    return Ok();
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "dest"; }
};

TEST(FirstWriteCallBack, ReportsFirstWriteOnce) {
  boost::asio::io_context io;
  auto raw = std::make_shared<FakeConn>();
  raw->write_results = {false, true};
  std::vector<std::string> calls;
  auto c = NewFirstWriteCallBackConn(raw, [&](const std::optional<Error>& e) { calls.push_back(e ? e->Message() : "ok"); });
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_EQ(c->RemoteDestination(), "dest");
  RunCo(io, [&]() -> net::awaitable<void> {
    auto w1 = co_await c->Write(Bytes("a"));
    // The inner failure still comes back to the caller and uses up the callback, so the later
    // success adds no "ok" entry.
    EXPECT_FALSE(w1);
    auto w2 = co_await c->Write(Bytes("b"));
    EXPECT_TRUE(w2);
  }());
  EXPECT_EQ(calls, (std::vector<std::string>{"write failed"}));
  EXPECT_TRUE(c->WriterReplaceable());

  bool called = false;
  auto never = NewFirstWriteCallBackConn(raw, [&](const std::optional<Error>&) { called = true; });
  EXPECT_TRUE(never->Close());
  EXPECT_FALSE(called);
}

TEST(CloseCallback, RunsOnceUnderConcurrentClose) {
  auto raw = std::make_shared<FakeConn>();
  std::atomic<int> runs{0};
  auto c = NewCloseCallbackConn(raw, [&] {
    runs++;
    // Gives the other thread a chance to enter Close while the callback is still running.
    std::this_thread::yield();
  });
  std::thread t1([&] { EXPECT_TRUE(c->Close()); });
  std::thread t2([&] { EXPECT_TRUE(c->Close()); });
  t1.join();
  t2.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(runs.load(), 1);
  // Only the callback is limited to one run: all three Close calls reach the inner connection.
  EXPECT_EQ(raw->closes, 3);
}

}  // namespace
}  // namespace bk::callback
