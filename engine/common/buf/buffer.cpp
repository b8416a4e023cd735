/*
 * Implements moving, filling and releasing a buffer, and the functions that create one over a pool
 * block, a heap allocation or borrowed bytes. data_ points into whichever storage is in use, so
 * the owner and the pointer must change together.
 */
#include "engine/common/buf/buffer.h"

#include <algorithm>

namespace bk::buf {

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    block_ = std::move(o.block_);
    heap_ = std::move(o.heap_);
    // The source is zeroed by hand, so a moved-from buffer is null and empty.
    data_ = std::exchange(o.data_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    full_cap_ = std::exchange(o.full_cap_, 0);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
  }
  return *this;
}

Buffer Buffer::FromBlock(pool::Block b) {
  Buffer out;
  out.data_ = b.data();
  out.cap_ = out.full_cap_ = b.capacity();
  out.block_ = std::move(b);
  return out;
}

Buffer Buffer::Pooled(std::size_t n) { return FromBlock(pool::Get(n)); }

std::size_t Buffer::Write(std::span<const std::byte> b) {
  std::size_t n = std::min(b.size(), FreeLen());
  // Skipped for zero bytes, as data_ may be null.
  if (n > 0) std::memcpy(data_ + end_, b.data(), n);
  end_ += n;
  return n;
}

void Buffer::Release() {
  if (block_) (void)pool::Put(std::move(block_));
  heap_.reset();
  data_ = nullptr;
  cap_ = full_cap_ = start_ = end_ = 0;
}

Buffer NewPacket() { return Buffer::Pooled(kPacketSize); }

Buffer NewSize(std::size_t n) {
  if (n == 0) return Buffer();
  if (n < pool::kMaxSize) {
    Buffer b = Buffer::Pooled(n);
    // The block may be larger than asked; lowering full_cap_ too keeps OverCap from exposing the
    // surplus.
    b.cap_ = b.full_cap_ = n;
    return b;
  }
  Buffer b;
  b.heap_ = std::make_unique_for_overwrite<std::byte[]>(n);
  b.data_ = b.heap_.get();
  b.cap_ = b.full_cap_ = n;
  return b;
}

Buffer As(std::span<const std::byte> s) {
  Buffer b;
  // A view never writes: the content window covers the whole storage.
  b.data_ = const_cast<std::byte*>(s.data());
  b.cap_ = b.full_cap_ = b.end_ = s.size();
  return b;
}

Buffer With(std::span<std::byte> s) {
  Buffer b;
  b.data_ = s.data();
  // The window stays at 0, so the bytes count as free room; s must outlive the buffer.
  b.cap_ = b.full_cap_ = s.size();
  return b;
}

void ReleaseMulti(std::vector<Buffer>& list) {
  // The emptied buffers stay in the list.
  for (auto& b : list) b.Release();
}

}  // namespace bk::buf
