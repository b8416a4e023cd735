/*
 * Dials a list of addresses and returns the first usable connection, or the joined errors of the
 * failed attempts. The concurrent variants spawn coroutines that each hand exactly one dialResult
 * to a shared queue, which the calling coroutine drains. Closing that queue is the signal that the
 * race is over: handOver then sees its send fail and closes the connection nobody took. The
 * spawned coroutines share ownership of the queue, so it outlives the caller that returned early.
 */
#include "engine/component/dialer/race.h"

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dialer {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr auto kFallbackTick = std::chrono::milliseconds(300);

struct dialResult {
  net::IpAddr ip;
  net::ConnPtr conn;
  std::optional<Error> err;
  bool isPrimary = false;
};

// Unbuffered: a result is handed over only when the caller takes it.
// Closing it on the way out fails every pending and later send.
using ResultQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, dialResult)>;
using ResultQueuePtr = std::shared_ptr<ResultQueue>;

awaitable<void> handOver(ResultQueuePtr q, dialResult r) {
  // Keep a reference before r is moved into the send; without it a failed send would leave nothing
  // to close.
  auto conn = r.conn;
  auto [ec] = co_await q->async_send(boost::system::error_code{}, std::move(r), asio::as_tuple(asio::use_awaitable));
  if (ec && conn) (void)conn->Close();
}

awaitable<void> parallelAttempt(ResultQueuePtr q, SingleDialFunc one, ContextPtr ctx, std::string network,
                                net::IpAddr ip, std::string port, option opt) {
  auto r = co_await one(ctx, network, ip, port, opt);
  dialResult res;
  if (r) res.conn = *r; else res.err = r.error();
  co_await handOver(q, std::move(res));
}

awaitable<void> racer(ResultQueuePtr q, dialFunc family, ContextPtr ctx, std::string network,
                      std::vector<net::IpAddr> ips, std::string port, option opt, bool primary) {
  auto r = co_await family(ctx, network, std::move(ips), port, opt);
  dialResult res;
  res.isPrimary = primary;
  if (r) res.conn = *r; else res.err = r.error();
  co_await handOver(q, std::move(res));
}

awaitable<void> closeLater(net::ConnPtr c) {
  (void)c->Close();
  co_return;
}

}  // namespace

// A single error comes back unchanged, without a new wrapper. The caller's order matters, because
// only the front error becomes the cause.
Error JoinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return Error("no error");
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].Message();
  }
  return Error::WithCause(std::move(text), errs.front());
}

awaitable<Result<net::ConnPtr>> serialDialContext(ContextPtr ctx, std::string network, std::vector<net::IpAddr> ips,
                                                  std::string port, option opt, SingleDialFunc one) {
  if (ips.empty()) co_return Fail("no ip address");
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    // Each attempt is awaited before the next starts, so the delays of failing addresses add up.
    auto r = co_await one(ctx, network, ip, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Fail(JoinErrors(errs));
}

awaitable<Result<net::ConnPtr>> parallelDialContext(ContextPtr ctx, std::string network,
                                                    std::vector<net::IpAddr> ips, std::string port, option opt,
                                                    SingleDialFunc one) {
  if (ips.empty()) co_return Fail("no ip address");
  // With one address there is nothing to race, so the queue and the spawn are skipped.
  if (ips.size() == 1) co_return co_await one(ctx, network, ips.front(), port, opt);
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<ResultQueue>(ex, 0);
  for (const auto& ip : ips) async::Spawn(ex, parallelAttempt(q, one, ctx, network, ip, port, opt));
  std::vector<Error> errs;
  // One receive per attempt: every parallelAttempt sends once, whether it succeeded or failed.
  // Errors are therefore collected in order of completion, not in address order.
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto [ec, r] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (r.conn) {
      q->close();
      co_return r.conn;
    }
    errs.push_back(*r.err);
  }
  q->close();
  co_return Fail(JoinErrors(errs));
}

awaitable<Result<net::ConnPtr>> dualStackDialContext(ContextPtr ctx, dialFunc family, std::string network,
                                                     std::vector<net::IpAddr> ips, std::string port, option opt) {
  std::vector<net::IpAddr> v4, v6;
  // Unmap is used only to choose the group, so an IPv4-mapped IPv6 address joins v4 but is dialed
  // in the form it came in.
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return Fail("no ip address");
  if (v4.empty()) co_return co_await family(ctx, network, std::move(v6), port, opt);
  if (v6.empty()) co_return co_await family(ctx, network, std::move(v4), port, opt);

  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<ResultQueue>(ex, 0);
  // With prefer 6 only the v6 racer is primary, with prefer 4 only the v4 one. With prefer 0 both
  // are, so the first success wins and nothing is ever held as fallback.
  async::Spawn(ex, racer(q, family, ctx, network, std::move(v4), port, opt, opt.prefer != 6));
  async::Spawn(ex, racer(q, family, ctx, network, std::move(v6), port, opt, opt.prefer != 4));

  Clock& clock = DefaultClock();
  auto nextTick = clock.Steady() + kFallbackTick;
  net::ConnPtr fallback;
  std::vector<Error> errs;
  int reported = 0;
  while (reported < 2) {
    // The wait runs to a fixed point in time, so a result that arrives early doesn't restart the
    // interval: after one at 100 ms, 200 ms remain until the first tick.
    auto wait = std::chrono::duration_cast<Duration>(nextTick - clock.Steady());
    auto got = co_await (q->async_receive(asio::as_tuple(asio::use_awaitable)) || clock.Sleep(wait));
    if (got.index() == 1) {
      nextTick += kFallbackTick;
      // A held connection is released at the next tick, not 300 ms after its arrival: one that
      // arrives at 350 ms is returned at 600 ms if the primary is still silent.
      if (fallback) {
        q->close();
        co_return fallback;
      }
      continue;
    }
    auto [ec, r] = std::get<0>(std::move(got));
    if (ec) break;
    ++reported;
    if (r.err) {
      auto e = Error::Wrap("connect failed", *r.err);
      // The primary family's error goes first so that JoinErrors keeps it as the cause.
      if (r.isPrimary) errs.insert(errs.begin(), e); else errs.push_back(e);
    } else if (r.isPrimary) {
      if (fallback) {
        async::Spawn(ex, closeLater(fallback));
      }
      q->close();
      co_return r.conn;
    } else {
      fallback = r.conn;
    }
  }
  q->close();
  // Reached with a fallback when the primary failed: the loop ends as soon as both have reported,
  // without waiting for a tick.
  if (fallback) co_return fallback;
  co_return Fail(JoinErrors(errs));
}

}  // namespace bk::dialer
