/*
 * Checks the byte accounting of trackers and of the manager, over TCP pairs and a scripted
 * datagram double. Most tests build a local Manager, create a tracker on it, move a known number
 * of bytes, and compare the tracker's record with the manager's totals. The closed and direct
 * hooks are shared by the whole process, so tests that set them also clear them on the way out.
 * The last test runs a real relay to check counting when the copy loop goes around the tracker.
 */
#include "engine/tunnel/statistic/tracker.h"

#include "engine/common/net/relay.h"
#include "engine/common/net/test_util.h"
#include "engine/common/text/json_writer.h"
#include "engine/tunnel/statistic/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bk::statistic {
namespace {

namespace asio = boost::asio;
using net::testing::Bytes;
using net::testing::RunCo;
using testing::ChainConn;
using testing::ScriptedPacketConn;

// MakeInfo reads just the rule type and the payload; the other overrides are there to satisfy the
// interface.
class FakeRule : public constant::Rule {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper&) override {
    return {true, "DIRECT"};
  }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
};

// Returns a new object on each call, because a tracker writes RemoteDst into its metadata and
// keeps it.
constant::MetadataPtr Meta() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 443;
  return m;
}

// Clears both hooks when the scope ends, so a hook that captured a test's locals by reference
// cannot run in a later test.
struct HookReset {
  ~HookReset() {
    SetConnectionClosedHook(nullptr);
    SetDirectOutboundHook(nullptr);
  }
};

TEST(TrackerTest, CountsIntoRecordAndManagerByDirectness) {
  HookReset reset;
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    struct Case {
      const char* first;
      bool push;
      // Expected upload in the manager: all traffic, then the part that was not direct.
      std::int64_t total, proxy;
    };
    // Five bytes go up and three come down in each case. The second case shows that the built-in
    // direct name ignores letter case, and the third that a tracker which does not push leaves the
    // manager at zero.
    for (Case c : {Case{"proxy-a", true, 5, 5}, Case{"DiReCt", true, 5, 0}, Case{"proxy-a", false, 0, 0}}) {
      // A new manager for each case keeps the expected totals independent.
      Manager m;
      auto [a, b] = co_await net::testing::TcpPair();
      auto conn = std::make_shared<ChainConn>(a, constant::Chain{c.first, "group"});
      auto t = NewTCPTracker(conn, &m, Meta(), nullptr, 0, 0, c.push);
      EXPECT_TRUE(co_await net::WriteAll(*t, Bytes("hello")));
      std::array<std::byte, 16> in{};
      EXPECT_TRUE(co_await net::ReadFull(*b, std::span(in).first(5)));
      EXPECT_TRUE(co_await net::WriteAll(*b, Bytes("abc")));
      auto r = co_await t->Read(in);
      EXPECT_EQ(*r, 3u);
      EXPECT_EQ(m.Total(), std::make_pair(c.total, c.push ? std::int64_t{3} : 0)) << c.first;
      EXPECT_EQ(m.ProxyTotal().first, c.proxy) << c.first;
      // The record counts the same in all three cases, whatever push says.
      EXPECT_EQ(t->Info()->UploadTotal.load(), 5);
      EXPECT_EQ(t->Info()->DownloadTotal.load(), 3);
      (void)t->Close();
      (void)b->Close();
    }
  }());
}

TEST(TrackerTest, FailedBufferedWriteStillCounts) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    Manager m;
    auto [a, b] = co_await net::testing::TcpPair();
    auto conn = std::make_shared<ChainConn>(a, constant::Chain{"proxy"});
    // The double fails before touching the socket, so the 1000 counted below comes from the
    // buffer's length and not from bytes sent.
    conn->fail_writes = true;
    auto t = NewTCPTracker(conn, &m, Meta(), nullptr, 0, 0, true);
    std::string data(1000, 'x');
    auto r = co_await t->WriteBuffer(buf::As(data));
    EXPECT_FALSE(r);
    EXPECT_EQ(t->Info()->UploadTotal.load(), 1000);
    EXPECT_EQ(m.Total().first, 1000);
    (void)t->Close();
    (void)b->Close();
  }());
}

TEST(TrackerTest, CloseTwiceLeavesOnce) {
  HookReset reset;
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    Manager m;
    int hooked = 0;
    // The hook refers to a local of this coroutine, which is why the enclosing test holds a
    // HookReset.
    SetConnectionClosedHook([&](const TrackerPtr&) { ++hooked; });
    auto [a, b] = co_await net::testing::TcpPair();
    auto conn = std::make_shared<ChainConn>(a, constant::Chain{"proxy"});
    auto t = NewTCPTracker(conn, &m, Meta(), nullptr, 0, 0, true);
    EXPECT_EQ(m.Get(t->ID()), t);
    EXPECT_EQ(m.Connections(), 1);
    (void)t->Close();
    (void)t->Close();
    // Both closes reach the wrapped connection, but only the first one leaves the table and fires
    // the hook.
    EXPECT_EQ(conn->closes.load(), 2);
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(m.Get(t->ID()), nullptr);
    (void)b->Close();
  }());
}

TEST(TrackerTest, DirectCheck) {
  HookReset reset;
  std::vector<std::string> asked;
  // Recording each name shows which lookups get as far as the hook.
  SetDirectOutboundHook([&](const std::string& n) {
    asked.push_back(n);
    return n == "my-direct";
  });
  // The built-in name is answered without asking the hook, so "direct" is missing from the
  // recorded names.
  EXPECT_TRUE(IsDirectOutbound("direct"));
  EXPECT_TRUE(IsDirectOutbound("my-direct"));
  EXPECT_FALSE(IsDirectOutbound("unknown"));
  EXPECT_FALSE(IsDirectOutbound(""));
  // Upper-casing is only for the built-in name; the hook sees the name as is.
  EXPECT_EQ(asked, (std::vector<std::string>{"my-direct", "unknown", ""}));
  SetDirectOutboundHook(nullptr);
  // With the hook cleared, a custom name is no longer direct.
  EXPECT_FALSE(IsDirectOutbound("my-direct"));
}

TEST(TrackerTest, InitialCountsAndJson) {
  HookReset reset;
  Manager m;
  auto pc = std::make_shared<ScriptedPacketConn>(constant::Chain{"proxy"});
  auto rule = std::make_shared<FakeRule>();
  // Starts from a negative upload and a positive download to show that only the positive one is
  // pushed, while the record keeps both.
  auto t = NewUDPTracker(pc, &m, Meta(), rule, -3, 7, true);
  EXPECT_EQ(m.Total(), std::make_pair(std::int64_t{0}, std::int64_t{7}));
  EXPECT_EQ(m.ProxyTotal().second, 7);
  // ordered_json keeps keys in the order they were written; the plain json type would sort them
  // and hide a change of order.
  auto j = nlohmann::ordered_json::parse(t->Info()->Json());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                            "providerChains", "rule", "rulePayload"}));
  EXPECT_EQ(j["upload"], -3);
  EXPECT_EQ(j["download"], 7);
  EXPECT_EQ(j["rule"], "DomainSuffix");
  EXPECT_EQ(j["rulePayload"], "example.com");
  // An empty chain is written as null, not as an empty array.
  EXPECT_TRUE(j["providerChains"].is_null());
  EXPECT_EQ(j["chains"], nlohmann::json::array({"proxy"}));
  // The text form of a UUID is 32 hex digits and 4 hyphens.
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(t->Info()->Metadata->RemoteDst, "");
  (void)t->Close();

  // The double can be used again after Close, since its Close just counts. With no rule, both rule
  // keys are still written, as empty strings.
  auto plain = NewUDPTracker(pc, &m, Meta(), nullptr, 0, 0, true);
  auto pj = nlohmann::json::parse(plain->Info()->Json());
  EXPECT_EQ(pj["rule"], "");
  EXPECT_EQ(pj["rulePayload"], "");
  (void)plain->Close();
}

TEST(TrackerTest, UdpCountsWaitReadFromAndWriteTo) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    Manager m;
    auto pc = std::make_shared<ScriptedPacketConn>(constant::Chain{"DIRECT"});
    auto t = NewUDPTracker(pc, &m, Meta(), nullptr, 0, 0, true);
    // Must come before WaitReadFrom, which fails at once on an empty queue.
    pc->QueueReply("four", nullptr);
    auto r = co_await t->WaitReadFrom();
    EXPECT_EQ(r->data.Len(), 4u);
    EXPECT_TRUE(co_await t->WriteTo(Bytes("xy"), net::MakeUdpAddr(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 53))));
    // Two bytes up for "xy" and four down for "four". The chain is direct, so the proxy totals
    // below stay at zero.
    EXPECT_EQ(m.Total(), std::make_pair(std::int64_t{2}, std::int64_t{4}));
    EXPECT_EQ(m.ProxyTotal(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    (void)t->Close();
  }());
}

TEST(ManagerTest, SnapshotResetAndTick) {
  Manager m;
  auto empty = nlohmann::json::parse(m.GetSnapshot().Json());
  // With no connections the key still holds an array, not null.
  EXPECT_TRUE(empty["connections"].is_array());
  EXPECT_TRUE(empty["connections"].empty());
  EXPECT_GT(empty["memory"].get<std::uint64_t>(), 0u);

  auto pc = std::make_shared<ScriptedPacketConn>(constant::Chain{"proxy"});
  // The starting counts also enter the running counters, so the first Tick reports them as rates
  // of 100 and 50.
  auto t = NewUDPTracker(pc, &m, Meta(), nullptr, 100, 50, true);
  // No ticker runs on this manager, so the rates change only when the test calls Tick or resets.
  m.Tick();
  EXPECT_EQ(m.Now(), std::make_pair(std::int64_t{100}, std::int64_t{50}));
  m.ResetStatistic();
  EXPECT_EQ(m.Total(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(m.Now(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // Not direct, so both the overall and the proxy counters receive the 9.
  m.PushUploaded(9, false);
  m.Tick();
  EXPECT_EQ(m.Now().first, 9);
  EXPECT_EQ(m.ProxyNow().first, 9);
  auto snap = m.GetSnapshot();
  // Asserted rather than expected, because the next check indexes the first element.
  ASSERT_EQ(snap.Connections.size(), 1u);
  // Per-connection counters survive a reset.
  EXPECT_EQ(snap.Connections[0].UploadTotal.load(), 100);
  // The manager's total restarted from zero at the reset and holds just the 9 pushed since, while
  // the connection's own record still shows 100.
  EXPECT_EQ(snap.UploadTotal, 9);
  (void)t->Close();
}

// Plays both endpoints of a relayed connection: upload first, then download, then it closes both
// ends so that the relay can finish.
asio::awaitable<void> Talk(net::ConnPtr client, net::ConnPtr server) {
  using namespace asio::experimental::awaitable_operators;
  // The two directions use different sizes, so counts that were swapped would show up.
  std::string up(100000, 'u');
  std::string down(70000, 'd');
  std::string got(up.size(), '\0');
  // The write and the read run together, since a write this large could fill the socket buffers
  // and stall if nobody were reading.
  co_await (net::WriteAll(*client, Bytes(up)) &&
            net::ReadFull(*server, std::as_writable_bytes(std::span(got.data(), got.size()))));
  std::string got2(down.size(), '\0');
  co_await (net::WriteAll(*server, Bytes(down)) &&
            net::ReadFull(*client, std::as_writable_bytes(std::span(got2.data(), got2.size()))));
  EXPECT_EQ(got, up);
  EXPECT_EQ(got2, down);
  (void)client->Close();
  (void)server->Close();
}

// The relay goes around the tracker (splicing between the sockets) and still
// reports every byte in both directions.
TEST(TrackerTest, RelayCountsWhenBypassingTheTracker) {
  asio::io_context io;
  RunCo(io, []() -> asio::awaitable<void> {
    Manager m;
    // The relay sits between the pairs: upload goes from client to in, then from out to server,
    // and download takes the reverse way.
    auto [client, in] = co_await net::testing::TcpPair();
    auto [out, server] = co_await net::testing::TcpPair();
    auto conn = std::make_shared<ChainConn>(out, constant::Chain{"proxy"});
    auto t = NewTCPTracker(conn, &m, Meta(), nullptr, 0, 0, true);
    using namespace asio::experimental::awaitable_operators;
    // Relay and Talk have to run side by side, as each waits for bytes or closes that the other
    // produces. The counts are checked after both have ended.
    co_await (net::Relay(in, t) && Talk(client, server));
    EXPECT_EQ(t->Info()->UploadTotal.load(), 100000);
    EXPECT_EQ(t->Info()->DownloadTotal.load(), 70000);
    EXPECT_EQ(m.ProxyTotal(), std::make_pair(std::int64_t{100000}, std::int64_t{70000}));
  }());
}

}  // namespace
}  // namespace bk::statistic
