// A random per-table hash seed and the seeded 64-bit hash of keys that are
// not integers. Hash values never leave the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace bk::maphash {

using Seed = uint64_t;

// A random seed from the system's random source; never 0.
Seed MakeSeed();

namespace detail {

inline uint64_t Mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace detail

// Seeded hash of a byte run (multiply-and-fold over 16-byte blocks).
uint64_t HashBytes(Seed seed, const void* data, std::size_t n);

// Types may provide `uint64_t MapHashValue(Seed, const T&)` found by ADL to
// hash their fields; otherwise texts hash their bytes and everything else its
// std::hash mixed with the seed.
template <class T>
concept HasMapHashValue = requires(Seed s, const T& v) {
  { MapHashValue(s, v) } -> std::convertible_to<uint64_t>;
};

template <class T>
uint64_t Comparable(Seed seed, const T& v) {
  if constexpr (HasMapHashValue<T>) {
    return MapHashValue(seed, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s = v;
    return HashBytes(seed, s.data(), s.size());
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return HashBytes(seed, &v, sizeof(v));
  } else {
    return detail::Mix(static_cast<uint64_t>(std::hash<T>{}(v)) ^ seed, 0xe7037ed1a0b428dbULL);
  }
}

}  // namespace bk::maphash
