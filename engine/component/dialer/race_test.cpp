/*
 * Checks the three dial strategies against scripted addresses on a fake clock, so that both the
 * winner and the exact moment of its arrival can be asserted without real waiting. A Harness holds
 * the script, produces the single-address dial function and drives the io_context step by step.
 * Each connection it makes is recorded by address, which lets a test look at the losers after the
 * race and see whether they were closed. The harness has to outlive its dial functions, since they
 * capture it by pointer.
 */
#include "engine/component/dialer/race.h"

#include "engine/common/clock/clock.h"
#include "engine/common/net/addr.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>

namespace bk::dialer {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A connection that carries no data; its name tells which address won and its closed flag shows
// whether the race gave it up.
class FakeConn final : public net::Conn {
 public:
  explicit FakeConn(std::string n) : name(std::move(n)) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override {
    closed = true;
    return Ok();
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }
  std::string name;
  bool closed = false;
};

// One scripted outcome per address: after a delay, a connection or an error.
struct Script {
  milliseconds after;
  bool ok;
};

struct Harness {
  // Declared before io so that it is destroyed after it: coroutines still suspended in io may be
  // waiting on this clock.
  ScopedFakeClock clock;
  asio::io_context io;
  std::map<std::string, Script> script;
  std::map<std::string, std::shared_ptr<FakeConn>> made;

  SingleDialFunc One() {
    return [this](ContextPtr, std::string, net::IpAddr ip, std::string, const option&) -> awaitable<Result<net::ConnPtr>> {
      // An address without a script entry makes at() throw, so every address passed to a dial
      // needs one.
      auto s = script.at(ip.String());
      co_await DefaultClock().Sleep(s.after);
      if (!s.ok) co_return Failf("dial {} refused", ip.String());
      auto c = std::make_shared<FakeConn>(ip.String());
      // Only successful dials are recorded, so a failed address never shows up in made.
      made[ip.String()] = c;
      co_return c;
    };
  }

  // Runs task, advancing the fake clock in 10 ms steps; returns the result
  // and the fake time at which it arrived. Runs on afterwards so late
  // attempts can finish.
  std::pair<Result<net::ConnPtr>, milliseconds> Run(awaitable<Result<net::ConnPtr>> task) {
    std::optional<Result<net::ConnPtr>> out;
    milliseconds at{0}, now{0};
    bool seen = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, Result<net::ConnPtr> r) { out = std::move(r); });
    // 300 steps of 10 ms give 3000 ms of fake time. A task has to finish within that, because its
    // result is dereferenced at the end; the slowest script entry, 1000 ms, leaves ample room.
    for (int i = 0; i < 300; ++i) {
      // Polling first starts the task at time 0 and lets it register its sleeps before the clock
      // moves.
      io.poll();
      // A result produced by the poll at the end of one step is stamped at the start of the next,
      // when now has not changed yet. A dial of 40 ms finishes once the fourth step has advanced
      // the clock, and the fifth step records 40.
      if (out && !seen) {
        at = now;
        seen = true;
      }
      clock->Advance(milliseconds(10));
      now += milliseconds(10);
      io.poll();
    }
    return {std::move(*out), at};
  }
};

std::vector<net::IpAddr> Ips(std::initializer_list<const char*> v) {
  std::vector<net::IpAddr> out;
  for (auto* s : v) out.push_back(net::IpAddr::Parse(s).value());
  return out;
}

// Needs a successful result; the cast holds because One() makes nothing but FakeConn objects.
std::string NameOf(const Result<net::ConnPtr>& r) { return static_cast<FakeConn&>(**r).name; }

// The first two cases differ only in when the preferred v6 arrives: at 1000 ms the v4 held since
// 100 ms is returned at the 300 ms tick, at 250 ms v6 still displaces it. In the third, the 300 ms
// tick finds no fallback and passes, and v6 is returned at 400 ms because both racers have then
// reported.
TEST(DualStack, PreferredFamilyAndFallbackTick) {
  struct Case {
    const char* what;
    int prefer;
    Script v4, v6;
    const char* winner;
    milliseconds at;
    bool loserClosed;
  } cases[] = {
      {"v4 held until the first tick", 6, {milliseconds(100), true}, {milliseconds(1000), true}, "1.1.1.1",
       milliseconds(300), true},
      {"v6 before the tick replaces the held v4", 6, {milliseconds(100), true}, {milliseconds(250), true}, "2001:db8::1",
       milliseconds(250), true},
      {"preferred fails, other returned on arrival", 4, {milliseconds(50), false}, {milliseconds(400), true},
       "2001:db8::1", milliseconds(400), false},
      {"no preference: first success wins at once", 0, {milliseconds(120), true}, {milliseconds(40), true},
       "2001:db8::1", milliseconds(40), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.script = {{"1.1.1.1", c.v4}, {"2001:db8::1", c.v6}};
    auto one = h.One();
    // Each family has one address here, so the serial dial adds no delay of its own.
    dialFunc fam = [one](ContextPtr ctx, std::string n, std::vector<net::IpAddr> ips, std::string p,
                         const option& o) { return serialDialContext(ctx, n, ips, p, o, one); };
    option o;
    o.prefer = c.prefer;
    auto [r, at] = h.Run(dualStackDialContext(Context::Background(), fam, "tcp", Ips({"1.1.1.1", "2001:db8::1"}), "80", o));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(NameOf(r), c.winner);
    EXPECT_EQ(at, c.at);
    for (auto& [name, conn] : h.made) {
      // The loser is closed along different paths: by closeLater when it was the held fallback, by
      // handOver when it finished after the queue was closed. In the third case the loser failed
      // and has no entry here, so its loserClosed is never compared.
      if (name != c.winner) EXPECT_EQ(conn->closed, c.loserClosed) << name;
      else EXPECT_FALSE(conn->closed);
    }
  }
}

TEST(DualStack, ErrorsAndSingleFamily) {
  Harness h;
  h.script = {{"1.1.1.1", {milliseconds(50), false}}, {"2001:db8::1", {milliseconds(20), false}}};
  auto one = h.One();
  dialFunc fam = [one](ContextPtr ctx, std::string n, std::vector<net::IpAddr> ips, std::string p, const option& o) {
    return serialDialContext(ctx, n, ips, p, o, one);
  };
  // The empty braces give a zeroed option; prefer 0 makes both families primary.
  auto [r, at] = h.Run(dualStackDialContext(Context::Background(), fam, "tcp", Ips({"1.1.1.1", "2001:db8::1"}), "80", {}));
  ASSERT_FALSE(r);
  // Both primary: the later failure goes to the front.
  EXPECT_EQ(r.error().Message(), "connect failed: dial 1.1.1.1 refused\nconnect failed: dial 2001:db8::1 refused");

  Harness h6;
  h6.script = {{"2001:db8::1", {milliseconds(20), false}}};
  auto one6 = h6.One();
  dialFunc fam6 = [one6](ContextPtr ctx, std::string n, std::vector<net::IpAddr> ips, std::string p,
                         const option& o) { return serialDialContext(ctx, n, ips, p, o, one6); };
  auto [r6, at6] = h6.Run(dualStackDialContext(Context::Background(), fam6, "tcp", Ips({"2001:db8::1"}), "80", {}));
  ASSERT_FALSE(r6);
  // With a single family the call goes straight to the family dialer, so the "connect failed"
  // prefix is absent.
  EXPECT_EQ(r6.error().Message(), "dial 2001:db8::1 refused");

  Harness h0;
  // An empty list fails before any dial, so this harness needs no script.
  auto [r0, at0] = h0.Run(dualStackDialContext(Context::Background(), fam, "tcp", {}, "80", {}));
  EXPECT_EQ(r0.error().Message(), "no ip address");
}

TEST(SerialAndParallel, OrderAndLosers) {
  Harness h;
  h.script = {{"10.0.0.1", {milliseconds(30), false}},
              {"10.0.0.2", {milliseconds(10), false}},
              {"10.0.0.3", {milliseconds(20), false}}};
  auto [r, at] = h.Run(serialDialContext(Context::Background(), "tcp4", Ips({"10.0.0.1", "10.0.0.2", "10.0.0.3"}),
                                         "80", {}, h.One()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial 10.0.0.1 refused\ndial 10.0.0.2 refused\ndial 10.0.0.3 refused");
  // 30 + 10 + 20 ms: the serial dial waits for each refusal before trying the next address.
  EXPECT_EQ(at, milliseconds(60));

  Harness hp;
  hp.script = {{"10.0.0.1", {milliseconds(50), true}},
               {"10.0.0.2", {milliseconds(10), true}},
               {"10.0.0.3", {milliseconds(80), true}}};
  auto [rp, atp] = hp.Run(parallelDialContext(Context::Background(), "tcp4", Ips({"10.0.0.1", "10.0.0.2", "10.0.0.3"}),
                                              "80", {}, hp.One()));
  ASSERT_TRUE(rp);
  EXPECT_EQ(NameOf(rp), "10.0.0.2");
  EXPECT_EQ(atp, milliseconds(10));
  // These two connect at 50 and 80 ms, after the winner was returned; Run keeps stepping, which
  // gives them time to finish and be closed.
  EXPECT_TRUE(hp.made.at("10.0.0.1")->closed);
  EXPECT_TRUE(hp.made.at("10.0.0.3")->closed);
  EXPECT_FALSE(hp.made.at("10.0.0.2")->closed);

  Harness hf;
  hf.script = {{"10.0.0.1", {milliseconds(30), false}}, {"10.0.0.2", {milliseconds(10), false}}};
  auto [rf, atf] = hf.Run(parallelDialContext(Context::Background(), "tcp4", Ips({"10.0.0.1", "10.0.0.2"}), "80", {},
                                              hf.One()));
  ASSERT_FALSE(rf);
  // The parallel dial lists errors as they arrive, so the 10 ms refusal precedes the 30 ms one
  // although its address comes second.
  EXPECT_EQ(rf.error().Message(), "dial 10.0.0.2 refused\ndial 10.0.0.1 refused");
}

}  // namespace
}  // namespace bk::dialer
