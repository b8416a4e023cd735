/*
 * Exercises the limits, merging, filters, window and lazy loop of the health checker against a
 * local HTTP server. The tests build checkers over loopback proxies, start sweeps on io_ and pump
 * that loop from the test thread until a condition holds, so the server's counters need no lock.
 * Holding the server's answers freezes tests in flight, which makes the concurrency limits
 * visible. The checker's time moves only through clock_, whereas RunUntil and run_for spend real
 * time.
 */
#include "engine/adapter/provider/healthcheck/healthcheck.h"

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/base.h"
#include "engine/common/net/deadline/pipe_deadline.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/singleflight/latch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace bk::healthcheck {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers HEAD requests with 204, optionally holding every answer until
// released; counts requests per path and the most answered at once. Its
// tasks keep the state they use.
class CountingServer {
 public:
  explicit CountingServer(asio::io_context& io) : st_(std::make_shared<State>()) {
    listener_ = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    port_ = listener_->Addr()->AddrPort()->Port();
    asio::co_spawn(io, serve(listener_, st_), asio::detached);
  }
  // Releasing first lets held sessions go on; closing the listener makes Accept fail, which ends
  // serve.
  ~CountingServer() {
    Release();
    (void)listener_->Close();
  }
  // Call it before the sweep starts: a session looks at the gate once, after reading its request.
  void Hold() { st_->gate = std::make_shared<singleflight::Latch>(1); }
  void Release() {
    if (st_->gate) st_->gate->Done();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Hits(const std::string& path) const { return st_->hits.count(path) ? st_->hits.at(path) : 0; }
  int Inflight() const { return st_->inflight; }
  int MaxInflight() const { return st_->maxInflight; }

 private:
  struct State {
    int inflight = 0, maxInflight = 0;
    std::map<std::string, int> hits;
    std::shared_ptr<singleflight::Latch> gate;
  };
  static asio::awaitable<void> serve(std::shared_ptr<net::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, session(*c, st), asio::detached);
    }
  }
  static asio::awaitable<void> session(net::ConnPtr c, std::shared_ptr<State> st) {
    std::string in;
    std::byte buf[1024];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await c->Read(buf);
      if (!r) co_return;
      in.append(reinterpret_cast<char*>(buf), *r);
    }
    auto sp = in.find(' ');
    // For "HEAD /main HTTP/1.1" the spaces are at 4 and 10, so five characters from position 5
    // give /main.
    ++st->hits[in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1)];
    // Counted before the wait, so held requests show as in flight.
    st->maxInflight = std::max(st->maxInflight, ++st->inflight);
    if (auto g = st->gate) co_await g->Wait();
    --st->inflight;
    std::string resp = "HTTP/1.1 204 No Content\r\n\r\n";
    (void)co_await net::WriteAll(*c, std::as_bytes(std::span(resp)));
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<net::TcpListener> listener_;
  std::uint16_t port_ = 0;
};

class LoopbackAdapter final : public outbound::Base {
 public:
  explicit LoopbackAdapter(std::string name) : Base(opt(std::move(name))) {}
  static outbound::BaseOption opt(std::string name) {
    outbound::BaseOption o;
    o.Name = std::move(name);
    o.Type = constant::AdapterType::Http;
    return o;
  }
  // Ignores the host and dials loopback at the requested port, where CountingServer listens.
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr m) override {
    auto c = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), m->DstPort));
    if (!c) co_return Fail(c.error());
    co_return outbound::NewConn(*c, *this);
  }
};

std::vector<constant::ProxyPtr> Proxies(int n, const std::string& prefix = "node-") {
  std::vector<constant::ProxyPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(adapter::NewProxy(std::make_shared<LoopbackAdapter>(prefix + std::to_string(i))));
  return out;
}

class HealthCheckTest : public ::testing::Test {
 protected:
  // Close only requests the end; the loop must run a little longer for the tasks to notice and let
  // go of their checkers before io_ is destroyed.
  void TearDown() override {
    for (auto& hc : made_) hc->Close();
    io_.run_for(20ms);
    net::deadline::DrainTimers();
  }
  // The checker is kept in made_ so that TearDown closes it, which a started periodic loop needs
  // in order to end.
  std::shared_ptr<HealthCheck> Make(std::vector<constant::ProxyPtr> proxies, std::string url, std::uint32_t interval = 0,
                                    bool lazy = false) {
    provider::HealthCheckOption o;
    o.Proxies = std::move(proxies);
    o.Url = std::move(url);
    o.Interval = interval;
    o.Lazy = lazy;
    made_.push_back(std::make_shared<HealthCheck>(o, io_.get_executor()));
    return made_.back();
  }
  // Starts a sweep; the flag turns true when it ends.
  std::shared_ptr<bool> Start(std::shared_ptr<HealthCheck> hc, Duration window = Duration::zero()) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io_, run(hc, window, done), asio::detached);
    return done;
  }
  static asio::awaitable<void> run(std::shared_ptr<HealthCheck> hc, Duration window, std::shared_ptr<bool> done) {
    co_await hc->checkWith(window);
    *done = true;
  }
  // Runs the loop until pred holds, for at most a few seconds.
  template <class Pred>
  bool RunUntil(Pred pred) {
    // At most 500 rounds of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !pred(); ++i) io_.run_for(10ms);
    return pred();
  }
  // A failed ASSERT returns from this helper only, and the calling test goes on.
  void Sweep(std::shared_ptr<HealthCheck> hc, Duration window = Duration::zero()) {
    auto done = Start(hc, window);
    ASSERT_TRUE(RunUntil([&] { return *done; }));
  }

  // The order matters: members are destroyed from the bottom up, so the checkers and the server go
  // before the io_context they use, and the fake clock outlasts them all.
  ScopedFakeClock clock_;
  asio::io_context io_;
  CountingServer server_{io_};
  std::vector<std::shared_ptr<HealthCheck>> made_;
};

TEST_F(HealthCheckTest, AtMostTenPerSweep) {
  // With 25 proxies, 15 are left waiting while the first ten are held, so a missing limit would
  // show.
  auto proxies = Proxies(25);
  auto hc = Make(proxies, server_.Url("/main"));
  server_.Hold();
  auto done = Start(hc);
  ASSERT_TRUE(RunUntil([&] { return server_.Inflight() == kMaxSweepTests; }));
  io_.run_for(100ms);  // room for a test over the limit to show up
  EXPECT_EQ(server_.MaxInflight(), kMaxSweepTests);
  server_.Release();
  ASSERT_TRUE(RunUntil([&] { return *done; }));
  EXPECT_EQ(server_.Hits("/main"), 25);
  EXPECT_EQ(server_.MaxInflight(), kMaxSweepTests);
  // 0xFFFF is the delay reported for a URL that was not tested, as ExtraUrlsAndFilters shows, so
  // here every proxy must have a measured one.
  for (const auto& p : proxies) EXPECT_NE(p->LastDelayForTestUrl(server_.Url("/main")), 0xFFFF) << p->Name();
}

TEST_F(HealthCheckTest, AtMostThirtyTwoOverall) {
  std::vector<std::shared_ptr<bool>> dones;
  server_.Hold();
  // Four sweeps of ten ask for 40 tests, each sweep within its own limit, so 8 must wait for the
  // process-wide one. Distinct proxies keep the tests from merging.
  for (int i = 0; i < 4; ++i) dones.push_back(Start(Make(Proxies(10, "hc" + std::to_string(i) + "-"), server_.Url("/all"))));
  ASSERT_TRUE(RunUntil([&] { return server_.Inflight() == kMaxConcurrentTests; }));
  io_.run_for(100ms);
  EXPECT_EQ(server_.MaxInflight(), kMaxConcurrentTests);
  server_.Release();
  ASSERT_TRUE(RunUntil([&] { return std::all_of(dones.begin(), dones.end(), [](auto& d) { return *d; }); }));
  EXPECT_EQ(server_.Hits("/all"), 40);
}

TEST_F(HealthCheckTest, SameTestOfTwoChecksRunsOnce) {
  // Both checkers get the same proxy objects; equal names on separate objects would not merge,
  // because the key holds the address.
  auto proxies = Proxies(3);
  auto a = Make(proxies, server_.Url("/shared"));
  auto b = Make(proxies, server_.Url("/shared"));
  server_.Hold();
  auto da = Start(a), db = Start(b);
  ASSERT_TRUE(RunUntil([&] { return server_.Inflight() == 3; }));
  // Gives the second checker's tests time to join the held ones; six requests then end as three
  // hits.
  io_.run_for(50ms);
  server_.Release();
  ASSERT_TRUE(RunUntil([&] { return *da && *db; }));
  EXPECT_EQ(server_.Hits("/shared"), 3);
}

TEST_F(HealthCheckTest, Registrations) {
  // Without a main URL: no interval and no expected statuses.
  provider::HealthCheckOption o;
  o.Proxies = Proxies(1);
  o.Interval = 300;
  o.ExpectedStatus = utils::NewUnsignedRanges<std::uint16_t>("204").value();
  auto bare = std::make_shared<HealthCheck>(o, io_.get_executor());
  EXPECT_EQ(bare->Interval(), Duration::zero());
  EXPECT_TRUE(bare->ExpectedStatus().Empty());
  EXPECT_FALSE(bare->Auto());
  EXPECT_EQ(bare->Timeout(), 5000ms);
  // A registration gives it the interval.
  bare->RegisterHealthCheckTask(server_.Url("/x"), {}, "", 60);
  EXPECT_EQ(bare->Interval(), 60s);
  EXPECT_TRUE(bare->Auto());

  auto hc = Make(Proxies(1), server_.Url("/main"), 120);
  // Neither the main URL nor a blank one becomes an extra, and neither touches the interval.
  hc->RegisterHealthCheckTask(server_.Url("/main"), {}, "", 30);
  hc->RegisterHealthCheckTask("  ", {}, "", 30);
  EXPECT_TRUE(hc->Extra().empty());
  auto s204 = utils::NewUnsignedRanges<std::uint16_t>("204").value();
  // The URL is trimmed before it becomes a key, so the three calls make one entry: the filters add
  // up, the first statuses stay, and the 120 s interval stands against 30 s.
  hc->RegisterHealthCheckTask(" " + server_.Url("/extra") + " ", s204, "^hk` us ", 30);
  hc->RegisterHealthCheckTask(server_.Url("/extra"), {}, "jp", 30);
  hc->RegisterHealthCheckTask(server_.Url("/extra"), {}, "", 30);
  auto extra = hc->Extra();
  ASSERT_EQ(extra.size(), 1u);
  const auto& e = extra.at(server_.Url("/extra"));
  EXPECT_EQ(e.filters, (std::set<std::string>{"^hk", "jp", "us"}));
  EXPECT_EQ(e.expectedStatus, s204);
  EXPECT_EQ(hc->Interval(), 120s);
}

TEST_F(HealthCheckTest, ExtraUrlsAndFilters) {
  std::vector<constant::ProxyPtr> proxies = Proxies(1, "hk-");
  auto more = Proxies(1, "us-");
  auto other = Proxies(1, "de-");
  proxies.insert(proxies.end(), more.begin(), more.end());
  proxies.insert(proxies.end(), other.begin(), other.end());
  auto hc = Make(proxies, "");
  // The joined pattern ^hk|^us matches hk-0 and us-0 but not de-0, hence two hits here and three
  // for the unfiltered URL.
  hc->RegisterHealthCheckTask(server_.Url("/filtered"), {}, "^hk`^us", 60);
  hc->RegisterHealthCheckTask(server_.Url("/every"), {}, "", 60);
  Sweep(hc);
  EXPECT_EQ(server_.Hits("/filtered"), 2);
  EXPECT_EQ(server_.Hits("/every"), 3);
  EXPECT_TRUE(proxies[0]->AliveForTestUrl(server_.Url("/filtered")));
  EXPECT_EQ(proxies[2]->LastDelayForTestUrl(server_.Url("/filtered")), 0xFFFF);
}

TEST_F(HealthCheckTest, RequestsWithinOneSecondShareASweep) {
  auto hc = Make(Proxies(2), server_.Url("/main"));
  Sweep(hc);
  // The fake clock has not moved, so this request shares the first sweep.
  Sweep(hc);
  EXPECT_EQ(server_.Hits("/main"), 2);
  clock_->Advance(1s);
  Sweep(hc);
  EXPECT_EQ(server_.Hits("/main"), 4);
}

TEST_F(HealthCheckTest, WindowSkipsRecentTests) {
  auto proxies = Proxies(2);
  auto hc = Make(proxies, server_.Url("/main"), 600);
  Sweep(hc);
  EXPECT_EQ(server_.Hits("/main"), 2);
  // 59 s is well past the one-second sharing, so only the window can skip these tests. The skipped
  // sweep leaves the test times alone, and one more second makes their age 60 s.
  clock_->Advance(59s);
  Sweep(hc, 60s);
  EXPECT_EQ(server_.Hits("/main"), 2);
  clock_->Advance(1s);
  Sweep(hc, 60s);
  EXPECT_EQ(server_.Hits("/main"), 4);
}

TEST_F(HealthCheckTest, PeriodicLazySweeps) {
  auto hc = Make(Proxies(2), server_.Url("/tick"), 60, true);
  hc->Process();
  // The first sweep runs at once, lazy or not.
  ASSERT_TRUE(RunUntil([&] { return server_.Hits("/tick") == 2 && clock_->Sleepers() > 0; }));
  // Nobody used the proxies: the tick is skipped.
  clock_->Advance(60s);
  io_.run_for(50ms);
  // Waits until the loop sleeps again; a sleep begun after the next Advance would miss that jump.
  ASSERT_TRUE(RunUntil([&] { return clock_->Sleepers() > 0; }));
  EXPECT_EQ(server_.Hits("/tick"), 2);
  // Used within the interval: the next tick sweeps (window 30 s).
  clock_->Advance(30s);
  hc->Touch();
  // The tick comes 30 s after the touch, inside the 60 s interval, and the last tests are 120 s
  // old, beyond the 30 s window, so both proxies are tested again.
  clock_->Advance(30s);
  ASSERT_TRUE(RunUntil([&] { return server_.Hits("/tick") == 4; }));
  // Closed: no more sweeps.
  hc->Close();
  io_.run_for(20ms);
  // The touch rules out laziness, so only Close can explain the missing sweep.
  hc->Touch();
  clock_->Advance(60s);
  io_.run_for(50ms);
  EXPECT_EQ(server_.Hits("/tick"), 4);
}

}  // namespace
}  // namespace bk::healthcheck
