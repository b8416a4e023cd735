/*
 * Implements waiting on real or simulated time behind one Clock interface. The real clock suspends
 * on an Asio timer; the fake one parks a sleeper on a timer set to the far end of time and records
 * it under its due time. Advance moves the fake time, marks the due sleepers as fired and has
 * their timers cancelled, and the resumed Sleep reads that mark to tell a wake-up from a
 * cancellation.
 */
#include "engine/common/clock/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace bk {

namespace asio = boost::asio;

namespace {

class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> Sleep(Duration d) override {
    if (d <= Duration::zero()) co_return true;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
};

RealClock g_system;
std::atomic<Clock*> g_default{nullptr};

}  // namespace

Clock& SystemClock() { return g_system; }

Clock& DefaultClock() {
  // Acquire pairs with the release store below, so a thread that sees a newly installed clock also
  // sees it fully constructed.
  Clock* c = g_default.load(std::memory_order_acquire);
  return c ? *c : g_system;
}

void SetDefaultClock(Clock* clock) { g_default.store(clock, std::memory_order_release); }

struct FakeClock::Sleeper {
  std::shared_ptr<asio::steady_timer> timer;
  std::atomic<bool> fired{false};
};

FakeClock::FakeClock(SysTime start) : wall_(start) {}

SysTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lk(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_)) + std::chrono::hours(1);
}

asio::awaitable<bool> FakeClock::Sleep(Duration d) {
  if (d <= Duration::zero()) co_return true;
  auto s = std::make_shared<Sleeper>();
  s->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, SteadyTime::max());
  std::multimap<Duration, std::weak_ptr<Sleeper>>::iterator it;
  {
    std::lock_guard lk(mu_);
    // Keyed by due time on the elapsed_ scale, so SetWall does not shift it.
    it = sleepers_.emplace(elapsed_ + d, s);
  }
  co_await s->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lk(mu_);
    // Advance has already erased the entry of a fired sleeper, so the iterator is valid only when
    // the wait ended some other way.
    if (!s->fired.load()) sleepers_.erase(it);
  }
  co_return s->fired.load();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  elapsed_ += d;
  wall_ += std::chrono::duration_cast<SysTime::duration>(d);
  // upper_bound takes in sleepers due exactly now: with elapsed_ at 24 h, a key of 24 h is woken.
  auto end = sleepers_.upper_bound(elapsed_);
  for (auto it = sleepers_.begin(); it != end; ++it) {
    auto s = it->second.lock();
    if (!s) continue;
    // Set before the cancel is posted, so the resumed Sleep finds it true.
    s->fired.store(true);
    // Timers are not thread-safe: cancel on the sleeper's own executor.
    asio::post(s->timer->get_executor(), [s] { s->timer->cancel(); });
  }
  sleepers_.erase(sleepers_.begin(), end);
}

void FakeClock::SetWall(SysTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [_, w] : sleepers_) n += !w.expired();
  return n;
}

FakeClock* ScopedFakeClock::KeepAlive() {
  static std::mutex mu;
  // Held through a pointer that is not deleted, so the destruction of statics at exit leaves the
  // clocks alive.
  static std::vector<std::unique_ptr<FakeClock>>* all = new std::vector<std::unique_ptr<FakeClock>>();
  std::lock_guard lk(mu);
  all->push_back(std::make_unique<FakeClock>());
  return all->back().get();
}

}  // namespace bk
