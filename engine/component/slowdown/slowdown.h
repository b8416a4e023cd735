// Slowing repeated failing attempts down: after a run of failures each
// further attempt first waits an exponentially growing, jittered delay.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/constant/adapters.h"

#include <atomic>
#include <functional>
#include <memory>

namespace bk::slowdown {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

class Backoff {
 public:
  Backoff(Duration min, Duration max, double factor, bool jitter)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}

  Duration ForAttempt(double attempt) const;
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  // Returns the delay for the current attempt and counts it.
  Duration Duration_() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }

  double Factor;
  bool Jitter;
  Duration Min;
  Duration Max;

 private:
  std::atomic<std::uint64_t> attempt_{0};
};

class SlowDown {
 public:
  explicit SlowDown(std::shared_ptr<Backoff> b) : backoff_(std::move(b)) {}
  // Min 10 ms, Max 1 s, factor 2, jitter.
  static std::shared_ptr<SlowDown> Default();

  // Waits the next delay, or until ctx ends (its error).
  awaitable<Status> Wait(ContextPtr ctx);

  std::atomic<std::int64_t> errTimes{0};
  Backoff& backoff() { return *backoff_; }

 private:
  std::shared_ptr<Backoff> backoff_;
};

// Runs op, waiting first once more than ten attempts in a row failed.
template <class T>
awaitable<Result<T>> Do(SlowDown& s, ContextPtr ctx, std::function<awaitable<Result<T>>()> op) {
  if (s.errTimes.load() > 10) {
    auto w = co_await s.Wait(ctx);
    if (!w) co_return Fail(w.error());
  }
  auto r = co_await op();
  if (!r) {
    s.errTimes.fetch_add(1);
  } else {
    s.errTimes.store(0);
    s.backoff().Reset();
  }
  co_return r;
}

// A dialer whose dials and listens go through a SlowDown.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr d, std::shared_ptr<SlowDown> s) : d_(std::move(d)), Slowdown(std::move(s)) {}
  awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                     net::AddrPort rAddrPort) override;

 private:
  constant::DialerPtr d_;

 public:
  std::shared_ptr<SlowDown> Slowdown;
};

}  // namespace bk::slowdown
