// One-shot events and wakers for waiting on several of them at once from a
// coroutine on any worker.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace bk::net::deadline {

// Wakes one waiting coroutine; notifications before the wait are kept.
class Waker {
 public:
  explicit Waker(boost::asio::any_io_executor ex) : ch_(ex, 1) {}
  void Notify() { ch_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> Wait() {
    co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};
using WakerPtr = std::shared_ptr<Waker>;

// Fires once and stays fired.
class Event {
 public:
  bool Fired() const {
    std::lock_guard l(mu_);
    return fired_;
  }
  void Fire() {
    std::vector<WakerPtr> w;
    {
      std::lock_guard l(mu_);
      if (fired_) return;
      fired_ = true;
      w.swap(waiters_);
    }
    for (auto& x : w) x->Notify();
  }
  // Notifies w when the event fires (at once when it has). Returns false
  // when it had already fired.
  bool Subscribe(const WakerPtr& w) {
    std::lock_guard l(mu_);
    if (fired_) {
      w->Notify();
      return false;
    }
    waiters_.push_back(w);
    return true;
  }
  void Unsubscribe(const WakerPtr& w) {
    std::lock_guard l(mu_);
    std::erase(waiters_, w);
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<WakerPtr> waiters_;
};
using EventPtr = std::shared_ptr<Event>;

}  // namespace bk::net::deadline
