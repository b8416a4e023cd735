// A mutex that may be held across co_await: waiters suspend instead of
// blocking their worker thread. Waiters are served in arrival order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bk::async {

class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : slot_(ex, 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }
    bool Owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Suspends until the lock is free; the guard releases it.
  boost::asio::awaitable<Guard> Lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }
  // Takes the lock only when it is free now.
  Guard TryLock() {
    if (slot_.try_send(boost::system::error_code{})) return Guard(this);
    return Guard();
  }

 private:
  void Unlock() { slot_.try_receive([](boost::system::error_code) {}); }

  // One buffered slot: a full channel is a held lock.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace bk::async
