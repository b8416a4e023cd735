// An injectable clock and timer source. Engine code asks DefaultClock() for
// the time and sleeps through it, so tests can swap in a FakeClock and move
// time forward instead of waiting out real durations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace bk {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual SysTime Now() const = 0;
  // Monotonic time, for measuring durations.
  virtual SteadyTime Steady() const = 0;
  // Suspends the calling task for d. Returns false when the wait was
  // cancelled (the task's cancellation slot fired) before d elapsed.
  virtual boost::asio::awaitable<bool> Sleep(Duration d) = 0;

  boost::asio::awaitable<bool> SleepUntil(SysTime t) { return Sleep(t - Now()); }
};

Clock& SystemClock();
// The clock the engine uses; the system clock unless a test installed one.
Clock& DefaultClock();
// nullptr restores the system clock. The clock must outlive its use.
void SetDefaultClock(Clock* clock);

// A clock whose time moves only by Advance.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1'700'000'000)));

  SysTime Now() const override;
  SteadyTime Steady() const override;
  boost::asio::awaitable<bool> Sleep(Duration d) override;

  // Moves time forward and wakes every sleeper whose time has come.
  void Advance(Duration d);
  // Sets the wall time without waking anyone (a clock step).
  void SetWall(SysTime t);
  // How many tasks are sleeping now; tests wait for this before Advance.
  std::size_t Sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  SysTime wall_;
  Duration elapsed_{0};
  // Weak: a sleeping task owns its timer, so a clock that outlives the
  // task's io_context never touches a dead timer.
  std::multimap<Duration, std::weak_ptr<Sleeper>> sleepers_;
};

// Installs a FakeClock as the default for a scope. The clock itself is
// kept for the life of the process: background tasks a test started may
// still reach it after the scope and must find it alive (they just sleep
// for ever on it).
class ScopedFakeClock {
 public:
  ScopedFakeClock() : clock_(KeepAlive()) { SetDefaultClock(clock_); }
  ~ScopedFakeClock() { SetDefaultClock(nullptr); }
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_; }

 private:
  static FakeClock* KeepAlive();
  FakeClock* clock_;
};

}  // namespace bk
