// The shared allocator of byte blocks in eleven power-of-two classes from
// 64 bytes to 64 KiB. Blocks are typed: only a Block can be given back, so
// storage that did not come from here never reaches a free list.
#pragma once

#include "engine/common/errors/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bk::pool {

inline constexpr std::size_t kMinSize = 64;
inline constexpr std::size_t kMaxSize = 65536;
inline constexpr int kClasses = 11;

class Allocator;

// Storage of one class (or a one-off allocation above 64 KiB). Move-only;
// a Block that is dropped goes back to the shared allocator.
class Block {
 public:
  Block() = default;
  Block(Block&& o) noexcept { *this = std::move(o); }
  Block& operator=(Block&& o) noexcept;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block();

  std::byte* data() const { return p_; }
  // The length asked for; capacity is the whole block.
  std::size_t size() const { return len_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  explicit operator bool() const { return p_ != nullptr; }
  std::span<std::byte> span() const { return {p_, len_}; }
  std::span<std::byte> full() const { return {p_, cap_}; }
  // Changes the visible length within the capacity.
  void resize(std::size_t n) { len_ = n <= cap_ ? n : cap_; }

 private:
  friend class DefaultAllocator;
  friend Status Put(Block&& b);
  Block(std::byte* p, std::size_t len, std::size_t cap) : p_(p), len_(len), cap_(cap) {}
  // Takes the storage out, leaving this block empty.
  std::byte* Detach() {
    std::byte* p = p_;
    p_ = nullptr;
    len_ = cap_ = 0;
    return p;
  }
  std::byte* p_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual Block Get(std::size_t n) = 0;
  virtual Status Put(Block&& b) = 0;
};

std::unique_ptr<Allocator> NewAllocator();

// The shared allocator.
Block Get(std::size_t n);
Status Put(Block&& b);

// Position of the highest set bit of n taken as 32 bits (bit length - 1).
int msb(std::size_t n);
// Class index for a request of n bytes (1..65536).
int ClassOf(std::size_t n);
// Number of idle blocks the shared allocator holds in class c (tests).
std::size_t IdleBlocks(int c);

// A growable byte buffer with a read offset, reused through GetBuffer and
// PutBuffer by codecs that assemble records.
class GrowBuffer {
 public:
  void Write(std::span<const std::byte> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void Write(std::string_view s) { Write(std::as_bytes(std::span(s.data(), s.size()))); }
  void WriteByte(std::byte b) { data_.push_back(b); }
  // Unread content.
  std::span<const std::byte> Bytes() const { return std::span(data_).subspan(off_); }
  std::size_t Len() const { return data_.size() - off_; }
  std::size_t Read(std::span<std::byte> out);
  void Reset() {
    data_.clear();
    off_ = 0;
  }
  std::size_t Capacity() const { return data_.capacity(); }

 private:
  std::vector<std::byte> data_;
  std::size_t off_ = 0;
};

std::unique_ptr<GrowBuffer> GetBuffer();
void PutBuffer(std::unique_ptr<GrowBuffer> b);

}  // namespace bk::pool
