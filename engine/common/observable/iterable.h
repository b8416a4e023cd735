// The source side of an observable: a receive-only sequence that a thread
// can wait on, and a bounded queue that implements it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace bk::observable {

template <class T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  // Waits for the next item; nullopt once the source has ended and is empty.
  virtual std::optional<T> Next() = 0;
};

// A bounded multi-producer queue. Send waits while it is full, so producers
// are held back when the reader falls behind; Close ends it after the items
// already queued.
template <class T>
class SourceQueue final : public Iterable<T> {
 public:
  explicit SourceQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue was closed.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> Next() override {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace bk::observable
