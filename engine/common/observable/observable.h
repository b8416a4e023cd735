// A fan-out: one thread of the observable reads the source and copies each
// item into the bounded queue of every current subscriber. The fan-out runs
// on a thread of its own, never on a worker, so a subscriber that reads
// slowly cannot stall the worker pool through it; subscribers that must
// never hold the source back choose Overflow::kDrop.
#pragma once

#include "engine/common/async/channel.h"
#include "engine/common/errors/error.h"
#include "engine/common/observable/iterable.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace bk::observable {

inline constexpr std::size_t kSubscriberCapacity = 200;

// What delivery does when a subscriber's queue is full.
enum class Overflow {
  kWait,  // wait for room, holding up every other subscriber and the source
  kDrop,  // drop the item for this subscriber only and count it
};

template <class T>
class Observable;

template <class T>
class Subscriber {
 public:
  Subscriber(boost::asio::any_io_executor ex, std::size_t capacity, Overflow overflow)
      : buffer_(ex, capacity), overflow_(overflow) {}

  // The next item in source order; nullopt once the subscription has ended
  // and every item queued before the end has been read.
  boost::asio::awaitable<std::optional<T>> Receive() {
    auto v = co_await buffer_.Receive();
    if (v) RoomMade();
    co_return v;
  }
  std::optional<T> TryReceive() {
    auto v = buffer_.TryReceive();
    if (v) RoomMade();
    return v;
  }

  // Items this subscriber lost because its queue was full.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Ends the queue after what is in it; later calls do nothing.
  void Close() {
    std::call_once(once_, [this] {
      {
        std::lock_guard lk(room_mu_);
        closing_ = true;
      }
      room_cv_.notify_all();
      buffer_.Close();
    });
  }

 private:
  friend class Observable<T>;

  void RoomMade() {
    if (overflow_ != Overflow::kWait) return;
    std::lock_guard lk(room_mu_);
    room_cv_.notify_all();
  }

  // Called by the fan-out thread only.
  void Deliver(const T& item) {
    if (buffer_.TrySend(item)) return;
    if (overflow_ == Overflow::kDrop) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::unique_lock lk(room_mu_);
    while (!closing_) {
      if (buffer_.TrySend(item)) return;
      room_cv_.wait(lk);
    }
  }

  // Lets a delivery that waits for room on this subscriber give up, so that
  // UnSubscribe of a stalled subscriber does not wait for ever.
  void Abandon() {
    {
      std::lock_guard lk(room_mu_);
      closing_ = true;
    }
    room_cv_.notify_all();
  }

  async::Channel<T> buffer_;
  const Overflow overflow_;
  const void* owner_ = nullptr;  // the observable that made it
  std::once_flag once_;
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex room_mu_;
  std::condition_variable room_cv_;
  bool closing_ = false;
};

// The receiving end of a subscriber's queue, and the handle for UnSubscribe.
template <class T>
using Subscription = std::shared_ptr<Subscriber<T>>;

template <class T>
class Observable {
 public:
  // Starts the fan-out thread. The source's owner ends it by closing it;
  // the observable must not be destroyed before that.
  explicit Observable(std::shared_ptr<Iterable<T>> source) : iterable_(std::move(source)) {
    thread_ = std::thread([this] { process(); });
  }
  ~Observable() {
    if (thread_.joinable()) thread_.join();
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // Every item the fan-out thread takes from the source after this returns
  // arrives in the subscription, in source order. ex is where its receivers
  // run. After the source has ended: "observable is closed".
  Result<Subscription<T>> Subscribe(boost::asio::any_io_executor ex, Overflow overflow = Overflow::kWait,
                                    std::size_t capacity = kSubscriberCapacity) {
    auto sub = std::make_shared<Subscriber<T>>(std::move(ex), capacity, overflow);
    sub->owner_ = this;
    std::lock_guard lk(mux_);
    if (done_) return Fail("observable is closed");
    listener_.emplace(sub.get(), sub);
    return sub;
  }

  // Removes the subscription and ends its queue; unknown ones are ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub || sub->owner_ != this) return;
    // A delivery pass may be waiting for room on this very subscriber while
    // holding mux_; release it rather than wait for a reader that has left.
    sub->Abandon();
    std::lock_guard lk(mux_);
    auto it = listener_.find(sub.get());
    if (it == listener_.end() || it->second != sub) return;
    listener_.erase(it);
    sub->Close();
  }

 private:
  void process() {
    for (;;) {
      std::optional<T> item = iterable_->Next();
      if (!item) {
        close();
        return;
      }
      std::lock_guard lk(mux_);
      for (auto& [key, sub] : listener_) sub->Deliver(*item);
    }
  }

  void close() {
    std::lock_guard lk(mux_);
    done_ = true;
    for (auto& [key, sub] : listener_) sub->Close();
  }

  std::shared_ptr<Iterable<T>> iterable_;
  std::mutex mux_;
  std::unordered_map<const Subscriber<T>*, Subscription<T>> listener_;
  bool done_ = false;
  std::thread thread_;
};

template <class T>
std::unique_ptr<Observable<T>> NewObservable(std::shared_ptr<Iterable<T>> source) {
  return std::make_unique<Observable<T>>(std::move(source));
}

}  // namespace bk::observable
