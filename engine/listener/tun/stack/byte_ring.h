// A byte FIFO that grows on demand up to a fixed bound, so idle connections
// hold no buffer memory while busy ones get their full window.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace bk::tun::stack {

// The stored bytes start at head_ and run for size_ bytes, wrapping at buf_.size(), which never
// exceeds max_. Spans from Peek point into buf_, so they must not be used after an Append, a
// Release or a swap of the storage.
class ByteRing {
 public:
  // With the default bound of 0 the ring accepts nothing.
  explicit ByteRing(std::size_t max = 0) : max_(max) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t max() const { return max_; }
  std::size_t free() const { return max_ - size_; }
  std::size_t allocated() const { return buf_.size(); }

  // Takes only what fits and returns that count; the caller has to keep the rest.
  std::size_t Append(std::span<const uint8_t> data) {
    std::size_t n = std::min(data.size(), free());
    // Leaving here also avoids a modulo by zero below while no storage is allocated.
    if (n == 0) return 0;
    Reserve(size_ + n);
    // In a 16384-byte buffer with head 16000 and size 300, the tail is 16300: of 100 new bytes, 84
    // go to the end and 16 to the front.
    std::size_t tail = (head_ + size_) % buf_.size();
    std::size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, data.data(), first);
    if (n > first) std::memcpy(buf_.data(), data.data() + first, n - first);
    size_ += n;
    return n;
  }

  void Consume(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    // An emptied ring restarts at 0, so the next data lies in one piece.
    head_ = size_ == 0 ? 0 : (head_ + n) % buf_.size();
  }

  std::size_t Read(std::span<uint8_t> out) {
    auto [a, b] = Peek(0, out.size());
    if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
    Consume(a.size() + b.size());
    return a.size() + b.size();
  }

  // Up to len bytes starting offset bytes after the head, in two pieces.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> Peek(std::size_t offset, std::size_t len) const {
    // Must come before the subtraction, which would wrap around for an offset past the end.
    if (offset >= size_) return {};
    len = std::min(len, size_ - offset);
    if (len == 0) return {};
    std::size_t start = (head_ + offset) % buf_.size();
    std::size_t first = std::min(len, buf_.size() - start);
    return {std::span<const uint8_t>(buf_.data() + start, first),
            std::span<const uint8_t>(buf_.data(), len - first)};
  }

  // Frees the storage of an empty ring.
  void Release() {
    if (size_ == 0) {
      // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
      std::vector<uint8_t>().swap(buf_);
      head_ = 0;
    }
  }

 private:
  void Reserve(std::size_t need) {
    if (need <= buf_.size()) return;
    // Doubles from a minimum of 16 KiB, capped at max_. The cap cannot fall below need, because
    // Append has already limited n to the free space.
    std::size_t cap = std::min(max_, std::max({need, buf_.size() * 2, std::size_t(16384)}));
    std::vector<uint8_t> nb(cap);
    auto [a, b] = Peek(0, size_);
    if (!a.empty()) std::memcpy(nb.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(nb.data() + a.size(), b.data(), b.size());
    buf_.swap(nb);
    // The copy lays the bytes out from index 0, since old wrapped positions are wrong for the new
    // size.
    head_ = 0;
  }

  std::vector<uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t max_;
};

}  // namespace bk::tun::stack
