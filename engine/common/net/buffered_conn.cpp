/*
 * Lets bytes already taken from a connection be inspected, put back and read before newer ones.
 * BufferedReader keeps its unread bytes in buf_ between r_ and w_; a failed fill is parked in
 * err_, reported once the held bytes cannot satisfy a call, and then cleared. BufferedConn reads
 * through such a reader, while CachedConn serves a fixed block before its connection.
 */
#include "engine/common/net/buffered_conn.h"

#include <cstring>

namespace bk::net {

const Error& ErrNegativeCount() {
  static const Error e("bufio: negative count");
  return e;
}
const Error& ErrBufferFull() {
  static const Error e("bufio: buffer full");
  return e;
}
const Error& ErrInvalidUnread() {
  static const Error e("bufio: invalid use of UnreadByte");
  return e;
}

// Rounds up to a power of two, 5000 to 8192. Sizes above 2^62 are returned as they are, which
// keeps the shift from overflowing.
std::size_t NewReadBufferSize(std::size_t n) {
  if (n <= 1) return n;
  if (n > (std::size_t{1} << 62)) return n;
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

awaitable<void> BufferedReader::Fill() {
  // Unread bytes move to the front so the free space is one run at the end. Callers make sure the
  // buffer is not full.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto res = co_await src_->Read(std::span(buf_).subspan(w_));
  if (res) {
    w_ += *res;
  } else {
    err_ = res.error();
  }
}

awaitable<Result<std::span<const std::byte>>> BufferedReader::Peek(std::ptrdiff_t n) {
  if (n < 0) co_return Fail(ErrNegativeCount());
  // Filling may move the bytes, so a later UnreadByte must fail.
  last_byte_ = -1;
  std::size_t want = static_cast<std::size_t>(n);
  while (Buffered() < want && Buffered() < buf_.size() && !err_) co_await Fill();
  // The bytes gathered so far stay buffered and can still be read.
  if (want > buf_.size()) co_return Fail(ErrBufferFull());
  if (Buffered() < want) {
    Error e = err_ ? *err_ : ErrBufferFull();
    err_.reset();
    co_return Fail(std::move(e));
  }
  // A view into buf_, valid only until the buffer is next refilled or changed.
  co_return std::span<const std::byte>(buf_.data() + r_, want);
}

awaitable<Result<std::size_t>> BufferedReader::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  if (Buffered() == 0) {
    if (err_) {
      Error e = *err_;
      err_.reset();
      co_return Fail(std::move(e));
    }
    // With nothing held, data goes straight into the caller's memory and skips buf_.
    auto res = co_await src_->Read(b);
    if (!res) co_return Fail(res.error());
    if (*res > 0) last_byte_ = static_cast<int>(b[*res - 1]);
    co_return *res;
  }
  std::size_t n = std::min(b.size(), Buffered());
  std::memcpy(b.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = static_cast<int>(b[n - 1]);
  co_return n;
}

awaitable<Result<std::byte>> BufferedReader::ReadByte() {
  while (Buffered() == 0) {
    if (err_) {
      Error e = *err_;
      err_.reset();
      co_return Fail(std::move(e));
    }
    co_await Fill();
  }
  std::byte c = buf_[r_++];
  last_byte_ = static_cast<int>(c);
  co_return c;
}

Status BufferedReader::UnreadByte() {
  // With r_ at 0 and bytes held there is no room in front of them. When both indexes are 0, the
  // byte becomes the sole content.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return Fail(ErrInvalidUnread());
  if (r_ > 0) {
    r_--;
  } else {
    w_ = 1;
  }
  buf_[r_] = static_cast<std::byte>(last_byte_);
  last_byte_ = -1;
  return Ok();
}

awaitable<Result<std::size_t>> BufferedReader::Discard(std::size_t n) {
  last_byte_ = -1;
  std::size_t done = 0;
  while (done < n) {
    if (Buffered() == 0) {
      if (err_) {
        Error e = *err_;
        err_.reset();
        co_return Fail(std::move(e));
      }
      co_await Fill();
      continue;
    }
    std::size_t k = std::min(n - done, Buffered());
    r_ += k;
    done += k;
  }
  co_return done;
}

void BufferedReader::PrependData(std::span<const std::byte> d) {
  std::size_t k = d.size();
  last_byte_ = -1;
  if (k == 0) return;
  // The consumed space in front is reused: with r_ at 10, four bytes go to 6..9 and r_ becomes 6.
  if (k <= r_) {
    r_ -= k;
    std::memcpy(buf_.data() + r_, d.data(), k);
    return;
  }
  std::size_t held = w_ - r_;
  std::size_t total = k + held;
  if (total <= buf_.size()) {
    // Held bytes must move before d is copied, or d could overwrite them; the ranges may overlap,
    // hence memmove.
    std::memmove(buf_.data() + k, buf_.data() + r_, held);
    std::memcpy(buf_.data(), d.data(), k);
  } else {
    std::vector<std::byte> nb(NewReadBufferSize(total));
    std::memcpy(nb.data(), d.data(), k);
    std::memcpy(nb.data() + k, buf_.data() + r_, held);
    buf_.swap(nb);
  }
  r_ = 0;
  w_ = total;
}

void BufferedReader::Grow(std::size_t n) {
  if (buf_.size() >= n) return;
  std::vector<std::byte> nb(NewReadBufferSize(n));
  std::size_t held = w_ - r_;
  std::memcpy(nb.data(), buf_.data() + r_, held);
  buf_.swap(nb);
  r_ = 0;
  w_ = held;
}

std::shared_ptr<BufferedConn> BufferedConn::New(ConnPtr c) {
  // An already buffered connection is reused, so no second buffer is stacked on it.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  // The reader only borrows the raw pointer; the BufferedConn built next keeps the connection
  // alive.
  auto reader = std::make_shared<BufferedReader>(c.get());
  return std::make_shared<BufferedConn>(std::move(c), std::move(reader), false);
}

ConnPtr BufferedConn::WarpConnWithBioReader(ConnPtr c, std::shared_ptr<BufferedReader> reader) {
  if (!reader || reader->Buffered() == 0) return c;
  // Wrapping again would make the reader its own source through c, and reads would never reach the
  // real connection.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c); b && b->r_ == reader) return b;
  reader->SetSource(c.get());
  return std::make_shared<BufferedConn>(std::move(c), std::move(reader), true);
}

BufferedConn::BufferedConn(ConnPtr c, std::shared_ptr<BufferedReader> reader, bool peeked)
    : c_(std::move(c)), r_(std::move(reader)), peeked_(peeked) {}

awaitable<Result<std::size_t>> BufferedConn::Read(std::span<std::byte> b) {
  if (!r_) co_return co_await c_->Read(b);
  co_return co_await r_->Read(b);
}

awaitable<Status> BufferedConn::ReadBuffer(buf::Buffer& b) {
  // Held bytes come first to keep the order; otherwise the connection fills b directly.
  if (r_ && r_->Buffered() > 0) {
    auto n = co_await r_->Read(b.FreeBytes());
    if (!n) co_return Fail(n.error());
    b.Extend(*n);
    co_return Ok();
  }
  co_return co_await c_->ReadBuffer(b);
}

std::optional<buf::Buffer> BufferedConn::ReadCached() {
  if (r_ && r_->Buffered() > 0) {
    auto held = r_->HeldBytes();
    r_->DropHeld();
    return buf::As(held);
  }
  // Once nothing is held the reader is dropped, and Read goes directly to the connection.
  r_.reset();
  return std::nullopt;
}

awaitable<Result<std::size_t>> CachedConn::Read(std::span<std::byte> b) {
  // A read returns cached bytes or fresh ones, never a mix, so it may be short.
  if (off_ < data_.size()) {
    std::size_t n = std::min(b.size(), data_.size() - off_);
    std::memcpy(b.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  co_return co_await c_->Read(b);
}

std::optional<buf::Buffer> CachedConn::ReadCached() {
  if (off_ == data_.size()) return std::nullopt;
  // The unread rest is copied into a member, so the bytes outlive data_ being cleared; the next
  // call then finds nothing.
  handed_.assign(data_.begin() + static_cast<std::ptrdiff_t>(off_), data_.end());
  data_.clear();
  off_ = 0;
  return buf::As(std::span<const std::byte>(handed_));
}

ConnPtr NewCachedConn(ConnPtr c, std::vector<std::byte> data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

}  // namespace bk::net
