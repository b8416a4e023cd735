// The network buffer: storage with a content window [start, end) and a
// capacity. A managed buffer owns a pool block and gives it back when it is
// released or destroyed; other buffers view bytes that someone else owns or
// hold a plain allocation.
#pragma once

#include "engine/common/pool/pool.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace bk::buf {

inline constexpr std::size_t kPacketSize = 16384;

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() = default;

  // A managed buffer over a pool block of at least n bytes.
  static Buffer Pooled(std::size_t n);
  // Takes a pool block; its whole capacity becomes the storage.
  static Buffer FromBlock(pool::Block b);

  bool Managed() const { return static_cast<bool>(block_); }
  bool IsNull() const { return data_ == nullptr; }
  std::size_t Cap() const { return cap_; }
  std::size_t Start() const { return start_; }
  std::size_t End() const { return end_; }
  std::size_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == cap_; }
  std::size_t FreeLen() const { return cap_ - end_; }

  std::span<std::byte> Bytes() { return {data_ + start_, Len()}; }
  std::span<const std::byte> Bytes() const { return {data_ + start_, Len()}; }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_ + start_), Len()}; }
  // The room behind the content; fill it and call Extend.
  std::span<std::byte> FreeBytes() { return {data_ + end_, FreeLen()}; }
  // Grows the content by n bytes of the free room.
  void Extend(std::size_t n) { end_ = std::min(cap_, end_ + n); }
  // Drops n bytes from the front of the content.
  void Advance(std::size_t n) { start_ = std::min(end_, start_ + n); }
  // Keeps the first n bytes of the content.
  void Truncate(std::size_t n) { end_ = start_ + std::min(n, Len()); }
  // Appends as much of b as fits; returns the count taken.
  std::size_t Write(std::span<const std::byte> b);
  std::size_t Write(std::string_view s) { return Write(std::as_bytes(std::span(s.data(), s.size()))); }
  // Empties the content and moves it to offset `headroom`.
  void Reset(std::size_t headroom = 0) { start_ = end_ = std::min(headroom, cap_); }
  // Holds back n bytes at the end of the storage (rear headroom).
  void Reserve(std::size_t n) { cap_ -= std::min(n, cap_ - end_); }
  // Gives held-back room back.
  void OverCap(std::size_t n) { cap_ = std::min(full_cap_, cap_ + n); }
  // Gives the storage back (to the pool when managed) and empties the buffer.
  void Release();

 private:
  friend Buffer As(std::span<const std::byte> b);
  friend Buffer With(std::span<std::byte> b);
  friend Buffer NewSize(std::size_t n);

  pool::Block block_;
  std::unique_ptr<std::byte[]> heap_;
  std::byte* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t full_cap_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// A managed, empty 16 KiB buffer for one datagram.
Buffer NewPacket();
// Pooled and managed for 1..65535 bytes, a plain allocation above, no
// storage for 0.
Buffer NewSize(std::size_t n);
// A buffer whose content is b (a view; b must outlive it).
Buffer As(std::span<const std::byte> b);
inline Buffer As(std::string_view s) { return As(std::as_bytes(std::span(s.data(), s.size()))); }
// A buffer that uses b as empty storage.
Buffer With(std::span<std::byte> b);
void ReleaseMulti(std::vector<Buffer>& list);

}  // namespace bk::buf
