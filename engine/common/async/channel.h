// Typed channels between tasks on any workers. Close lets receivers drain
// what is buffered; after that Receive returns nullopt.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>

namespace bk::async {

template <class T>
class Channel {
 public:
  Channel(boost::asio::any_io_executor ex, std::size_t capacity) : ch_(ex, capacity) {}

  // Waits for room; false when the channel was closed.
  boost::asio::awaitable<bool> Send(T v) {
    if (closing_.load(std::memory_order_acquire)) co_return false;
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::optional<T>(std::move(v)),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
  // Never waits: false when full or closed.
  bool TrySend(T v) {
    if (closing_.load(std::memory_order_acquire)) return false;
    return ch_.try_send(boost::system::error_code{}, std::optional<T>(std::move(v)));
  }

  boost::asio::awaitable<std::optional<T>> Receive() {
    auto [ec, v] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    if (!v) ch_.close();  // the end marker: wake every other receiver
    co_return v;
  }
  std::optional<T> TryReceive() {
    std::optional<T> out;
    ch_.try_receive([&](boost::system::error_code ec, std::optional<T> v) {
      if (ec) return;
      if (!v) ch_.close();
      out = std::move(v);
    });
    return out;
  }

  // Queues an end marker behind what is buffered; later sends fail.
  void Close() {
    if (closing_.exchange(true)) return;
    if (!ch_.try_send(boost::system::error_code{}, std::optional<T>())) {
      ch_.async_send(boost::system::error_code{}, std::optional<T>(), [](boost::system::error_code) {});
    }
  }
  bool IsOpen() const { return !closing_.load(std::memory_order_acquire); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> ch_;
  std::atomic<bool> closing_{false};
};

}  // namespace bk::async
