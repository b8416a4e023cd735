// A resettable deadline signal for code that has no socket to carry its
// deadlines: waiters watch the current event together with their other
// events, and moving or clearing the deadline acts on waits in progress.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/net/deadline/event.h"

#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <mutex>

namespace bk::net::deadline {

using Time = SysTime;

class PipeDeadline {
 public:
  PipeDeadline();
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // Absolute time; Time{} clears the deadline.
  void Set(Time t);
  // The current event: fired while the deadline has passed.
  EventPtr Wait() const;

 private:
  struct Timer;
  void StopTimer();

  mutable std::mutex mu_;
  EventPtr cancel_;
  std::shared_ptr<Timer> timer_;
};

// The executor that runs deadline timers.
boost::asio::any_io_executor TimerExecutor();
// Waits until timers stopped so far have finished (tests that swap the
// clock call it before the clock goes away).
void DrainTimers();

}  // namespace bk::net::deadline
