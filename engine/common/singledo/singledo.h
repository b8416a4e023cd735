// Single: one unkeyed slot. Concurrent callers share one running call, and
// a finished outcome (failures too) answers later callers without running
// again while it is younger than the slot's wait window.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/singleflight/latch.h"
#include "engine/common/singleflight/singleflight.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bk::singledo {

using singleflight::Outcome;

template <class T>
class Single {
 public:
  explicit Single(Duration wait) : wait_(wait) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // fn() is an awaitable of Result<T>.
  template <class F>
  async::awaitable<Outcome<T>> Do(F fn) {
    auto [c, leader, remembered] = Enter();
    if (remembered) co_return Outcome<T>{std::move(*remembered), true};
    if (!leader) {
      co_await c->wg.Wait();
      co_return Shared(*c);
    }
    // Waiters must not hang when this task's frame is destroyed mid-call.
    struct Abandon {
      Single* s;
      CallPtr c;
      bool done = false;
      ~Abandon() {
        if (done) return;
        c->failure = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
        s->Publish(c);
      }
    } abandon{this, c};
    try {
      c->val.emplace(co_await fn());
    } catch (...) {
      c->failure = std::current_exception();
    }
    abandon.done = true;
    co_return Leave(c);
  }

  // fn() returns Result<T>; runs on the calling thread.
  template <class F>
  Outcome<T> DoBlocking(F fn) {
    auto [c, leader, remembered] = Enter();
    if (remembered) return Outcome<T>{std::move(*remembered), true};
    if (!leader) {
      c->wg.WaitBlocking();
      return Shared(*c);
    }
    try {
      c->val.emplace(fn());
    } catch (...) {
      c->failure = std::current_exception();
    }
    return Leave(c);
  }

  // Forgets the running call and the remembered outcome. A running call
  // still answers its waiters, but its outcome is not remembered.
  void Reset() {
    std::lock_guard lock(mux_);
    call_.reset();
    result_.reset();
  }

  // Drops the remembered outcome when it is at least age old and test
  // accepts its value. test runs under the lock.
  template <class Test>
  void ForgetAfter(Duration age, Test test) {
    std::lock_guard lock(mux_);
    if (!result_ || DefaultClock().Steady() - result_->time < age) return;
    const Result<T>& r = result_->val;
    if (test(r ? *r : T{})) result_.reset();
  }

 private:
  struct Call {
    singleflight::Latch wg{1};
    std::optional<Result<T>> val;
    std::exception_ptr failure;
  };
  using CallPtr = std::shared_ptr<Call>;
  struct Remembered {
    Result<T> val;
    SteadyTime time;
  };

  std::tuple<CallPtr, bool, std::optional<Result<T>>> Enter() {
    std::lock_guard lock(mux_);
    if (result_ && DefaultClock().Steady() - result_->time < wait_) return {nullptr, false, result_->val};
    result_.reset();
    if (call_) return {call_, false, std::nullopt};
    call_ = std::make_shared<Call>();
    return {call_, true, std::nullopt};
  }

  // An exception reaches every waiter and is not remembered, so a failing
  // function never leaves waiters hanging.
  Outcome<T> Leave(const CallPtr& c) {
    Publish(c);
    if (c->failure) std::rethrow_exception(c->failure);
    return Outcome<T>{*c->val, false};
  }

  void Publish(const CallPtr& c) {
    c->wg.Done();
    std::lock_guard lock(mux_);
    if (call_ == c) {
      call_.reset();
      if (!c->failure) result_ = Remembered{*c->val, DefaultClock().Steady()};
    }
  }

  static Outcome<T> Shared(const Call& c) {
    if (c.failure) std::rethrow_exception(c.failure);
    return Outcome<T>{*c.val, true};
  }

  std::mutex mux_;
  const Duration wait_;
  CallPtr call_;
  std::optional<Remembered> result_;
};

}  // namespace bk::singledo
