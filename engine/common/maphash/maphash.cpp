/*
 * Draws random non-zero seeds and hashes byte runs with them. The hash picks its reads by length,
 * letting them overlap rather than pass the end of the run.
 */
#include "engine/common/maphash/maphash.h"

#include <sys/random.h>

#include <random>

namespace bk::maphash {

Seed MakeSeed() {
  for (;;) {
    uint64_t v = 0;
    if (getrandom(&v, sizeof(v), 0) != sizeof(v)) {
      std::random_device rd;
      v = (static_cast<uint64_t>(rd()) << 32) | rd();
    }
    if (v != 0) return v;
  }
}

namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ULL;

uint64_t R8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint64_t R4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

uint64_t HashBytes(Seed seed, const void* data, std::size_t n) {
  using detail::Mix;
  const auto* p = static_cast<const uint8_t*>(data);
  seed ^= Mix(seed ^ kP0, kP1);
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // q is 0 below 8 bytes, 4 up to 15 and 8 at 16, so the four reads cover the run. For n = 10
      // they start at 0, 4, 6 and 2.
      std::size_t q = (n >> 3) << 2;
      a = (R4(p) << 32) | R4(p + q);
      b = (R4(p + n - 4) << 32) | R4(p + n - 4 - q);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[n >> 1]) << 8) | p[n - 1];
    }
  } else {
    std::size_t i = n;
    uint64_t s1 = seed, s2 = seed;
    while (i > 32) {
      s1 = Mix(R8(p) ^ kP1, R8(p + 8) ^ s1);
      s2 = Mix(R8(p + 16) ^ kP2, R8(p + 24) ^ s2);
      p += 32;
      i -= 32;
    }
    if (n > 32) seed = s1 ^ s2;
    if (i > 16) {
      seed = Mix(R8(p) ^ kP1, R8(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    // These reads may reach back over bytes already mixed: for n = 17 they start at byte 1.
    a = R8(p + i - 16);
    b = R8(p + i - 8);
  }
  // Short runs of zero bytes give the same a and b, so only n tells them apart.
  return Mix(kP1 ^ n, Mix(a ^ kP1, b ^ seed));
}

}  // namespace bk::maphash
