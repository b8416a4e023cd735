/*
 * Hashes strings to 64 bits under a seed drawn once per process. MapHash derives both SipHash keys
 * from that seed, and GlobalID lays the result out as bytes.
 */
#include "engine/common/utils/map_hash.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace bk::utils {

namespace {

// b must lie between 1 and 63, because a shift by 64 is undefined.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Reads least significant byte first on any host and needs no alignment.
uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// SipHash-2-4: a fast keyed hash that resists chosen-key collisions.
uint64_t SipHash(uint64_t k0, uint64_t k1, std::string_view s) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t m = Load64(p + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The last block carries the length modulo 256 in its top byte and up to seven leftover bytes
  // below. For 13 bytes, i is 8 and five bytes fill shifts 0 to 32.
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t DrawSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      // Without OpenSSL's generator, two random_device draws fill the upper and lower halves.
      seed = (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    }
  }
  return seed;
}

}  // namespace

uint64_t ProcessHashSeed() {
  // Initialised once, even when several threads make the first call together.
  static const uint64_t seed = DrawSeed();
  return seed;
}

uint64_t MapHash(std::string_view text) {
  const uint64_t seed = ProcessHashSeed();
  // The multiplier is odd, so a nonzero seed also gives a nonzero second key.
  return SipHash(seed, seed * 0x9E3779B97F4A7C15ULL, text);
}

std::array<uint8_t, 8> GlobalID(std::string_view material) {
  const uint64_t h = MapHash(material);
  std::array<uint8_t, 8> id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
  return id;
}

}  // namespace bk::utils
