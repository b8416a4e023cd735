#include "engine/component/nat/proxy.h"
#include "engine/component/nat/table.h"

#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bk::nat {
namespace {

namespace asio = boost::asio;

// Does nothing; the tests only compare its pointer to tell one table entry's sender from
// another's.
class NullSender : public constant::PacketSender {
 public:
  void AddMapping(constant::MetadataPtr, constant::MetadataPtr) override {}
  void Close() override {}
  Status DoSniff(constant::MetadataPtr) override { return Ok(); }
  constant::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  net::IpAddr RestoreReadFrom(const net::IpAddr& ip) const override { return ip; }
  void Send(constant::PacketAdapterPtr) override {}
};

// Stands for a stored reply socket. Reads report end of file at once and writes claim full
// success, so no test depends on traffic.
class NullPacketConn : public net::PacketConn {
 public:
  net::awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  net::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr&) override {
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
};

// Eight threads race for one key on a fresh table, and 20 rounds give the race more chances to
// show. Exactly one call may run the creator and see existed as false, and all eight must get the
// same sender.
TEST(NatTableTest, ConcurrentCreateRunsCreatorOnce) {
  for (int round = 0; round < 20; ++round) {
    Table t;
    std::atomic<int> made{0};
    std::atomic<int> fresh{0};
    std::vector<constant::PacketSenderPtr> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto [s, existed] = t.GetOrCreate("10.0.0.1:5000", [&] {
          made.fetch_add(1);
          return std::make_shared<NullSender>();
        });
        if (!existed) fresh.fetch_add(1);
        // Each thread writes only its own slot of the presized vector, so the slots need no lock;
        // they are read after the joins.
        got[i] = s;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(fresh.load(), 1);
    for (auto& s : got) EXPECT_EQ(s, got[0]);
  }
}

// Per-destination sockets and locks live inside a key's entry, so they can't be added before
// GetOrCreate has made it, and they vanish with it.
TEST(NatTableTest, DeleteForgetsLocalConnsAndLocks) {
  Table t;
  auto make = [] { return std::make_shared<NullSender>(); };
  EXPECT_FALSE(t.AddForLocalConn("k", "d", nullptr));
  // A null lock with existed false means that the key has no entry, so a caller must check the
  // pointer before taking itself for the creator.
  EXPECT_EQ(t.GetOrCreateLockForLocalConn("k", "d"), std::make_pair(constant::LocalConnLock{}, false));

  auto first = t.GetOrCreate("k", make).first;
  auto sock = std::make_shared<NullPacketConn>();
  EXPECT_TRUE(t.AddForLocalConn("k", "d1", sock));
  EXPECT_TRUE(t.AddForLocalConn("k", "d2", sock));
  int visits = 0;
  t.RangeForLocalConn("k", [&](const std::string&, const net::PacketConnPtr&) {
    ++visits;
    return false;
  });
  // Two sockets are stored but the callback returned false, which ends the walk after the first.
  EXPECT_EQ(visits, 1);

  t.Delete("k");
  EXPECT_EQ(t.GetForLocalConn("k", "d1"), nullptr);
  EXPECT_FALSE(t.AddForLocalConn("k", "d1", sock));
  // The key is free again after Delete, so the creator runs anew. The old sender is still held in
  // first, so its address can't be reused and the pointer comparison is reliable.
  auto [again, existed] = t.GetOrCreate("k", make);
  EXPECT_FALSE(existed);
  EXPECT_NE(again, first);
  visits = 0;
  t.RangeForLocalConn("k", [&](const std::string&, const net::PacketConnPtr&) {
    ++visits;
    return true;
  });
  EXPECT_EQ(visits, 0);
}

// The creator holds the lock until it removes it; a waiter that locks it
// sees the stored socket.
TEST(NatTableTest, LocalConnLockHoldsWaitersUntilRemoved) {
  Table t;
  t.GetOrCreate("k", [] { return std::make_shared<NullSender>(); });
  auto [lock, existed] = t.GetOrCreateLockForLocalConn("k", "d");
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(existed);
  auto [same, existed2] = t.GetOrCreateLockForLocalConn("k", "d");
  EXPECT_EQ(same, lock);
  EXPECT_TRUE(existed2);
  // The table holds the guard for the creator, so even the creating thread can't take the lock
  // here.
  EXPECT_FALSE(lock->TryLock().Owns());

  asio::io_context io;
  bool seen = false;
  auto waiter = [&t, &seen, l = lock]() -> asio::awaitable<void> {
    auto g = co_await l->Lock();
    seen = t.GetForLocalConn("k", "d") != nullptr;
  };
  asio::co_spawn(io, waiter, asio::detached);
  // Runs the waiter up to its Lock call, where it suspends, and returns without blocking.
  io.poll();
  EXPECT_FALSE(seen);
  auto sock = std::make_shared<NullPacketConn>();
  // The socket is stored before the lock is removed; in the other order the waiter could wake and
  // find nothing.
  EXPECT_TRUE(t.AddForLocalConn("k", "d", sock));
  t.DeleteLockForLocalConn("k", "d");
  // A context that ran out of work stays stopped, and run would then return at once without this
  // restart.
  io.restart();
  io.run();
  EXPECT_TRUE(seen);
}

// Notes its name on each write. The list is static and so shared by all instances, which puts
// writes through different paths in one order; a test must clear it first.
class RecordingWriteBack : public constant::WriteBacker {
 public:
  explicit RecordingWriteBack(std::string name) : name_(std::move(name)) {}
  constant::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr) override {
    hits.push_back(name_);
    co_return b.size();
  }
  static inline std::vector<std::string> hits;

 private:
  std::string name_;
};

// Swaps the path between two writes on the same proxy, so the hits must read a, then b.
asio::awaitable<void> WriteTwice(constant::WriteBackProxyPtr p) {
  std::byte x{1};
  co_await p->WriteBack(std::span(&x, 1), nullptr);
  p->UpdateWriteBack(std::make_shared<RecordingWriteBack>("b"));
  co_await p->WriteBack(std::span(&x, 1), nullptr);
}

TEST(WriteBackProxyTest, FollowsTheLatestPath) {
  RecordingWriteBack::hits.clear();
  auto p = NewWriteBackProxy(std::make_shared<RecordingWriteBack>("a"));
  asio::io_context io;
  net::testing::RunCo(io, WriteTwice(p));
  EXPECT_EQ(RecordingWriteBack::hits, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace bk::nat
