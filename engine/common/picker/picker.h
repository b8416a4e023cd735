// Picker: races tasks for one answer. The first success is kept and cancels
// the picker's context so the others can stop early; the first failure is
// kept for the case that nothing succeeds.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"
#include "engine/common/singleflight/latch.h"
#include "engine/constant/context.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bk::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  // The context ends after timeout (a timer cancels it, so stop tokens fire)
  // or when cancelled. Tasks run on ex.
  static std::pair<std::shared_ptr<Picker>, ContextPtr> WithTimeout(async::Executor ex, ContextPtr parent,
                                                                     Duration timeout) {
    auto [ctx, cancel] = Context::WithTimeout(std::move(parent), timeout);
    std::shared_ptr<Picker> p(new Picker(ex, ctx, std::move(cancel)));
    p->ArmTimer(timeout);
    return {p, std::move(ctx)};
  }

  ~Picker() { CancelOnce(); }

  // fn() is an awaitable of Result<T>; it should watch the picker's context.
  template <class F>
  void Go(F fn) {
    wg_.Add(1);
    auto self = this->shared_from_this();
    async::Spawn(ex_, [self, fn = std::move(fn)]() mutable -> async::awaitable<void> {
      struct Leave {
        Picker* p;
        ~Leave() { p->wg_.Done(); }
      } leave{self.get()};
      Result<T> r = co_await fn();
      bool won = false;
      {
        std::lock_guard lock(self->mu_);
        if (r) {
          if (!self->result_) {
            self->result_ = std::move(*r);
            won = true;
          }
        } else if (!self->err_) {
          self->err_ = r.error();
        }
      }
      if (won) self->CancelOnce();
    });
  }

  // The first success (the zero value when none) once every task has ended.
  async::awaitable<T> Wait() {
    co_await wg_.Wait();
    CancelOnce();
    co_return Value();
  }
  T WaitBlocking() {
    wg_.WaitBlocking();
    CancelOnce();
    return Value();
  }

  // The first failure, if any.
  std::optional<bk::Error> Error() {
    std::lock_guard lock(mu_);
    return err_;
  }

  void Close() { CancelOnce(); }

 private:
  Picker(async::Executor ex, ContextPtr ctx, CancelFunc cancel)
      : ex_(std::move(ex)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  T Value() {
    std::lock_guard lock(mu_);
    return result_ ? *result_ : T{};
  }

  void ArmTimer(Duration timeout) {
    timer_stop_ = std::make_shared<boost::asio::cancellation_signal>();
    std::weak_ptr<const Context> weak = ctx_;
    // The timer task keeps the signal alive as long as its slot is bound.
    // Asking a context past its deadline for its error ends it with the
    // deadline error.
    boost::asio::co_spawn(
        ex_,
        [weak, timeout, keep = timer_stop_]() -> async::awaitable<void> {
          if (!co_await DefaultClock().Sleep(timeout)) co_return;
          if (auto ctx = weak.lock()) ctx->Err();
        },
        boost::asio::bind_cancellation_slot(timer_stop_->slot(), boost::asio::detached));
  }

  // Whichever of the first success, Wait and Close comes first cancels.
  void CancelOnce() {
    CancelFunc cancel;
    std::shared_ptr<boost::asio::cancellation_signal> stop;
    {
      std::lock_guard lock(mu_);
      cancel = std::exchange(cancel_, nullptr);
      stop = std::exchange(timer_stop_, nullptr);
    }
    if (cancel) cancel();
    // The signal belongs to the timer's executor; emit it there.
    if (stop) {
      boost::asio::post(ex_, [stop] { stop->emit(boost::asio::cancellation_type::terminal); });
    }
  }

  async::Executor ex_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<boost::asio::cancellation_signal> timer_stop_;
  singleflight::Latch wg_;
  std::mutex mu_;
  std::optional<T> result_;
  std::optional<bk::Error> err_;
};

}  // namespace bk::picker
