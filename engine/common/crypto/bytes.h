// Byte views and wiping helpers shared by the crypto code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bk::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Overwrites memory in a way the compiler cannot drop.
void Wipe(void* p, size_t n);
inline void Wipe(Bytes& b) { Wipe(b.data(), b.size()); }

// Constant-time equality of two equal-length views (false if lengths differ).
bool ConstantTimeEqual(ByteView a, ByteView b);

// Fills out from the system's cryptographic random source; false on failure.
bool RandomBytes(std::span<uint8_t> out);

// A fixed-size secret that wipes itself when it goes away.
template <size_t N>
struct SecretArray {
  std::array<uint8_t, N> v{};
  SecretArray() = default;
  SecretArray(const SecretArray& o) = default;
  SecretArray& operator=(const SecretArray& o) = default;
  ~SecretArray() { Wipe(v.data(), N); }
  uint8_t* data() { return v.data(); }
  const uint8_t* data() const { return v.data(); }
  static constexpr size_t size() { return N; }
  operator ByteView() const { return {v.data(), N}; }
  std::span<uint8_t> span() { return {v.data(), N}; }
};

// A growable secret buffer that wipes itself when it goes away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(ByteView v) : b_(v.begin(), v.end()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { Wipe(b_); b_ = o.b_; }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { Wipe(b_); b_ = std::move(o.b_); }
    return *this;
  }
  ~SecretBytes() { Wipe(b_); }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  operator ByteView() const { return {b_.data(), b_.size()}; }
  std::span<uint8_t> span() { return {b_.data(), b_.size()}; }

 private:
  Bytes b_;
};

}  // namespace bk::crypto
