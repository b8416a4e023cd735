#include "engine/common/net/deadline/pipe_deadline.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace bk::net::deadline {

namespace asio = boost::asio;

asio::any_io_executor TimerExecutor() {
  // One thread for all deadline timers: their work is firing an event.
  static asio::io_context* ctx = [] {
    auto* c = new asio::io_context(1);
    static auto guard = asio::make_work_guard(*c);
    std::thread([c] {
      // The guard keeps run() going; should it ever return, carry on.
      for (;;) {
        c->run();
        c->restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }).detach();
    return c;
  }();
  return ctx->get_executor();
}

void DrainTimers() {
  for (int i = 0; i < 3; i++) {
    std::promise<void> done;
    asio::post(TimerExecutor(), [&] { done.set_value(); });
    done.get_future().wait();
  }
}

struct PipeDeadline::Timer {
  asio::cancellation_signal signal;
  std::atomic<bool> stopped{false};
};

PipeDeadline::PipeDeadline() : cancel_(std::make_shared<Event>()) {}

PipeDeadline::~PipeDeadline() {
  std::lock_guard l(mu_);
  StopTimer();
}

void PipeDeadline::StopTimer() {
  if (!timer_) return;
  auto t = std::move(timer_);
  t->stopped.store(true);
  asio::post(TimerExecutor(), [t] { t->signal.emit(asio::cancellation_type::all); });
}

void PipeDeadline::Set(Time t) {
  std::lock_guard l(mu_);
  // A stopped timer's sleep may still end; it then finds itself stopped
  // and fires nothing.
  StopTimer();
  bool fired = cancel_->Fired();
  if (t == Time{}) {
    if (fired) cancel_ = std::make_shared<Event>();
    return;
  }
  Clock& clock = DefaultClock();
  auto d = t - clock.Now();
  if (d <= Duration::zero()) {
    cancel_->Fire();
    return;
  }
  if (fired) cancel_ = std::make_shared<Event>();
  auto timer = std::make_shared<Timer>();
  timer_ = timer;
  EventPtr ev = cancel_;
  asio::co_spawn(
      TimerExecutor(),
      [timer, ev, t, &clock]() -> asio::awaitable<void> {
        // Until the absolute time: the timer thread may start this late.
        bool slept = co_await clock.SleepUntil(t);
        if (slept && !timer->stopped.load()) ev->Fire();
      },
      asio::bind_cancellation_slot(timer->signal.slot(), asio::detached));
}

EventPtr PipeDeadline::Wait() const {
  std::lock_guard l(mu_);
  return cancel_;
}

}  // namespace bk::net::deadline
