/*
 * Computes growing delays and applies them to dials and listens that keep failing. SlowDownDialer
 * wraps each call as an operation for Do, which calls Wait once enough failures have piled up;
 * Wait takes the next delay from the Backoff and sleeps it, or gives up with the context. Dials
 * and listens of one dialer share a SlowDown, so failures of either kind slow both, and a success
 * of either resets both counters.
 */
#include "engine/component/slowdown/slowdown.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace bk::slowdown {

// The delay is min * factor^attempt, held between min and max: with 100 ms and factor 2, attempt 3
// gives 800 ms. Zero or negative settings fall back to 100 ms, 10 s and 2.
Duration Backoff::ForAttempt(double attempt) const {
  Duration min = Min > Duration::zero() ? Min : std::chrono::milliseconds(100);
  Duration max = Max > Duration::zero() ? Max : std::chrono::seconds(10);
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  double minf = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(min).count());
  double dur = minf * std::pow(factor, attempt);
  if (Jitter) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The top 53 bits, as many as a double holds exactly, give r in [0, 1), so the delay lands
    // between min and the computed value. Attempt 0 is always exactly min.
    double r = static_cast<double>(rng() >> 11) / static_cast<double>(1ULL << 53);
    dur = r * (dur - minf) + minf;
  }
  // Must come before the cast, which is undefined for values that int64 cannot hold; an infinite
  // power ends here too.
  if (dur > static_cast<double>(std::numeric_limits<std::int64_t>::max())) return max;
  Duration d = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(dur)));
  // Reached with a factor below 1, where the delay would shrink under min.
  if (d < min) return min;
  if (d > max) return max;
  return d;
}

std::shared_ptr<SlowDown> SlowDown::Default() {
  return std::make_shared<SlowDown>(
      std::make_shared<Backoff>(std::chrono::milliseconds(10), std::chrono::seconds(1), 2, true));
}

awaitable<Status> SlowDown::Wait(ContextPtr ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The attempt is counted before the context is checked, so a wait that ends early has also used
  // up its delay.
  Duration d = backoff_->Duration_();
  if (auto e = ctx->Err()) co_return Fail(*e);
  // The deadline comes before the delay would end, so sleep just until then and fail; the fallback
  // error covers a context that has not yet marked itself expired.
  if (auto dl = ctx->Deadline(); dl && *dl - DefaultClock().Now() < d) {
    co_await DefaultClock().SleepUntil(*dl);
    co_return Fail(ctx->Err().value_or(ErrContextDeadlineExceeded()));
  }
  co_await DefaultClock().Sleep(d);
  if (auto e = ctx->Err()) co_return Fail(*e);
  co_return Ok();
}

awaitable<Result<net::ConnPtr>> SlowDownDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  // Captures copies of the arguments because the call may start only after a wait; the dialer
  // itself must outlive it.
  std::function<awaitable<Result<net::ConnPtr>>()> op = [this, ctx, network, address]() {
    return d_->DialContext(ctx, network, address);
  };
  co_return co_await Do<net::ConnPtr>(*Slowdown, ctx, std::move(op));
}

awaitable<Result<net::PacketConnPtr>> SlowDownDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                                   std::string address, net::AddrPort rAddrPort) {
  std::function<awaitable<Result<net::PacketConnPtr>>()> op = [this, ctx, network, address, rAddrPort]() {
    return d_->ListenPacket(ctx, network, address, rAddrPort);
  };
  co_return co_await Do<net::PacketConnPtr>(*Slowdown, ctx, std::move(op));
}

}  // namespace bk::slowdown
