// Bounds-checked big-endian reading and length-prefixed writing for
// handshake messages.
#pragma once

#include "engine/common/crypto/bytes.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace bk::tls {

// A view over bytes it does not own: a successful read cuts them from the front of b_. The buffer
// must outlive the reader and the slices it hands out.
class Reader {
 public:
  explicit Reader(crypto::ByteView b) : b_(b) {}
  bool Empty() const { return b_.empty(); }
  size_t Left() const { return b_.size(); }
  bool U8(uint8_t& v) { return Take(1, [&](const uint8_t* p) { v = p[0]; }); }
  bool U16(uint16_t& v) { return Take(2, [&](const uint8_t* p) { v = uint16_t((p[0] << 8) | p[1]); }); }
  bool U24(uint32_t& v) {
    return Take(3, [&](const uint8_t* p) { v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; });
  }
  bool Bytes(size_t n, crypto::ByteView& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  // A vector with a length prefix of 1, 2 or 3 bytes.
  bool Prefixed(int width, crypto::ByteView& out) {
    // A body shorter than its length fails after the prefix is already consumed, so the reader is
    // not back where it started.
    uint32_t n = 0;
    if (width == 1) { uint8_t v; if (!U8(v)) return false; n = v; }
    else if (width == 2) { uint16_t v; if (!U16(v)) return false; n = v; }
    else if (!U24(n)) return false;
    return Bytes(n, out);
  }
  bool Prefixed(int width, Reader& out) {
    crypto::ByteView v;
    if (!Prefixed(width, v)) return false;
    out = Reader(v);
    return true;
  }

 private:
  template <class F>
  bool Take(size_t n, F f) {
    // Checked before f runs, so a short buffer changes neither the output nor the position.
    if (b_.size() < n) return false;
    f(b_.data());
    b_ = b_.subspan(n);
    return true;
  }
  crypto::ByteView b_;
};

class Writer {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) { b_.push_back(uint8_t(v >> 8)); b_.push_back(uint8_t(v)); }
  void U24(uint32_t v) { b_.push_back(uint8_t(v >> 16)); U16(uint16_t(v)); }
  void Raw(crypto::ByteView v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void Raw(std::string_view s) { Raw(crypto::AsBytes(s)); }
  // Starts a length-prefixed vector; End fills in its length.
  size_t Begin(int width) {
    // An offset, not a pointer, because the buffer may move as it grows.
    size_t at = b_.size();
    b_.insert(b_.end(), size_t(width), 0);
    widths_.push_back(width);
    return at;
  }
  // Vectors close innermost first, since widths_ is a stack and the last width belongs to the
  // vector opened last. With at = 5, width 2 and 3 body bytes, the buffer holds 10 bytes, n is 10
  // - 5 - 2 = 3, and the bytes 00 03 go in at 5 and 6.
  void End(size_t at) {
    int w = widths_.back();
    widths_.pop_back();
    size_t n = b_.size() - at - size_t(w);
    for (int i = 0; i < w; ++i) b_[at + size_t(i)] = uint8_t(n >> (8 * (w - 1 - i)));
  }
  crypto::Bytes& Out() { return b_; }

 private:
  crypto::Bytes b_;
  std::vector<int> widths_;
};

}  // namespace bk::tls
