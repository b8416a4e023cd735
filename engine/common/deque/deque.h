// Deque: a double-ended queue on a ring whose length is a power of two. It
// doubles when full and halves when a pop leaves it a quarter full. Not safe
// for concurrent use; its owner locks around it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace bk::deque {

template <class T>
class Deque {
 public:
  void PushBack(T v) {
    GrowIfFull();
    buf_[tail_] = std::move(v);
    tail_ = Next(tail_);
    ++count_;
  }

  T PopFront() {
    if (count_ <= 0) throw std::logic_error("deque: PopFront() called on empty queue");
    T v = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    --count_;
    ShrinkIfExcess();
    return v;
  }

  T PopBack() {
    if (count_ <= 0) throw std::logic_error("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T v = std::exchange(buf_[tail_], T{});
    --count_;
    ShrinkIfExcess();
    return v;
  }

  void Swap(int64_t i, int64_t j) {
    CheckRange(i);
    CheckRange(j);
    if (i == j) return;
    std::swap(buf_[Slot(i)], buf_[Slot(j)]);
  }

  // Drops every element; the ring keeps its length.
  void Clear() {
    if (count_ == 0) return;
    for (int64_t i = 0; i < count_; ++i) buf_[Slot(i)] = T{};
    head_ = tail_ = count_ = 0;
  }

  int64_t Len() const { return count_; }
  // The ring's length, for tests.
  int64_t Cap() const { return static_cast<int64_t>(buf_.size()); }
  const T& At(int64_t i) const {
    CheckRange(i);
    return buf_[Slot(i)];
  }

 private:
  int64_t Mask() const { return static_cast<int64_t>(buf_.size()) - 1; }
  int64_t Next(int64_t i) const { return (i + 1) & Mask(); }
  int64_t Prev(int64_t i) const { return (i - 1) & Mask(); }
  std::size_t Slot(int64_t i) const { return static_cast<std::size_t>((head_ + i) & Mask()); }

  void CheckRange(int64_t i) const {
    if (i < 0 || i >= count_) throw std::out_of_range(fmt::format("deque: index out of range {} with length {}", i, count_));
  }

  void GrowIfFull() {
    if (count_ < Cap()) return;
    if (buf_.empty()) {
      if (min_cap_ == 0) min_cap_ = 8;
      buf_.resize(static_cast<std::size_t>(min_cap_));
      return;
    }
    Resize(count_ * 2);
  }

  void ShrinkIfExcess() {
    if (Cap() > min_cap_ && count_ * 4 == Cap()) Resize(count_ * 2);
  }

  void Resize(int64_t n) {
    std::vector<T> nb(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < count_; ++i) nb[static_cast<std::size_t>(i)] = std::move(buf_[Slot(i)]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = count_ & Mask();
  }

  std::vector<T> buf_;
  int64_t head_ = 0;
  int64_t tail_ = 0;
  int64_t count_ = 0;
  int64_t min_cap_ = 0;
};

}  // namespace bk::deque
