// Queue: a first-in, first-out sequence behind a read-write lock; readers
// share the lock, writers hold it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace bk::queue {

template <class T>
class Queue {
 public:
  // The deque reserves nothing up front; the hint is kept for symmetry with
  // callers that size their history.
  explicit Queue(std::size_t /*reserve*/ = 0) {}

  template <class... Ts>
  void Put(Ts&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lock(mu_);
      (items_.push_back(std::forward<Ts>(items)), ...);
    }
  }

  // The oldest element, or the zero value when empty.
  T Pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The newest element without removing it, or the zero value.
  T Last() const {
    std::shared_lock lock(mu_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  std::vector<T> Copy() const {
    std::shared_lock lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  int64_t Len() const {
    std::shared_lock lock(mu_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<T> items_;
};

}  // namespace bk::queue
