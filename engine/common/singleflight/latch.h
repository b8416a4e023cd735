// Latch: a count that tasks and threads wait on until it reaches zero, as a
// completion latch (count 1) or a wait group (Add before each start, Done at
// each end). Awaiting tasks suspend and resume on their own executor;
// Blocking waits are for threads outside the runtime.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace bk::singleflight {

class Latch {
 public:
  explicit Latch(int64_t count = 0) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void Add(int64_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  void Done() {
    std::vector<Waiter> wake;
    {
      std::lock_guard lock(mu_);
      if (count_ <= 0 || --count_ > 0) return;
      wake.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& w : wake) {
      boost::asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }
  }

  bool Ready() const {
    std::lock_guard lock(mu_);
    return count_ <= 0;
  }

  boost::asio::awaitable<void> Wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          std::unique_lock lock(mu_);
          if (count_ <= 0) {
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          waiters_.push_back(Waiter{ex, std::move(handler)});
        },
        boost::asio::use_awaitable);
  }

  void WaitBlocking() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_;
  std::vector<Waiter> waiters_;
};

}  // namespace bk::singleflight
