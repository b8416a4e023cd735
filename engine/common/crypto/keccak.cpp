/*
 * Implements the Keccak permutation and a byte-oriented sponge, with the SHA-3 and SHAKE helpers
 * on top. Input is XORed into the first rate_ bytes of the state, which is permuted whenever that
 * block fills. The first Squeeze pads the message and switches direction, and output is then read
 * from the same region. pos_ is the write offset before that switch and the read offset after it;
 * a Reset is needed to absorb again.
 */
#include "engine/common/crypto/keccak.h"

#include <bit>
#include <cstring>

namespace bk::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Indexed as x + 5 * y, like the state, so lane (0, 1) is entry 5 and rotates by 36.
constexpr int kRotations[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Zero is handled apart because shifting a 64-bit value by 64 is undefined, and lane 0 has
// rotation 0.
inline uint64_t Rol(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

// The state is kept as little-endian lanes; these read and write its bytes.
inline void XorByte(uint64_t* st, size_t i, uint8_t b) {
  // Byte 10, for example, lies in lane 1 at bit 16.
  st[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}
inline uint8_t GetByte(const uint64_t* st, size_t i) {
  return static_cast<uint8_t>(st[i / 8] >> (8 * (i % 8)));
}

}  // namespace

void KeccakF1600(uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5], d[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rol(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // rho and pi: b[y, 2x+3y] = rol(a[x, y], r[x, y])
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        // Lane (1, 0) moves to index 10, rotated by 1. A separate array is needed because the
        // moves would overwrite lanes not yet read.
        b[y + 5 * ((2 * x + 3 * y) % 5)] = Rol(a[x + 5 * y], kRotations[x + 5 * y]);
      }
    }
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 5; ++x) {
        // Reading from b keeps the row's old values available while a is rewritten.
        a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
      }
    }
    a[0] ^= kRoundConstants[round];
  }
}

KeccakSponge::~KeccakSponge() { Wipe(st_, sizeof st_); }

void KeccakSponge::Reset() {
  Wipe(st_, sizeof st_);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::Absorb(ByteView data) {
  if (squeezing_) return;
  size_t i = 0;
  // Whole aligned lanes go in eight bytes at a time.
  while (i < data.size()) {
    // The lane path needs an aligned position, eight input bytes and eight free bytes in the
    // block; otherwise a single byte goes in.
    if (pos_ % 8 == 0 && data.size() - i >= 8 && rate_ - pos_ >= 8) {
      uint64_t lane;
      std::memcpy(&lane, data.data() + i, 8);
      if constexpr (std::endian::native != std::endian::little) lane = __builtin_bswap64(lane);
      st_[pos_ / 8] ^= lane;
      pos_ += 8;
      i += 8;
    } else {
      XorByte(st_, pos_++, data[i++]);
    }
    // Permuting as soon as the block is full leaves pos_ below rate_ on return, so Pad has room
    // for its first byte.
    if (pos_ == rate_) {
      KeccakF1600(st_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::Pad() {
  XorByte(st_, pos_, domain_);
  // If only one byte is free, both XORs hit it: 0x06 and 0x80 combine to 0x86.
  XorByte(st_, rate_ - 1, 0x80);
  KeccakF1600(st_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Pad();
  for (size_t i = 0; i < out.size(); ++i) {
    // The next block is produced only when another byte is wanted, so reading exactly rate_ bytes
    // costs no extra permutation.
    if (pos_ == rate_) {
      KeccakF1600(st_);
      pos_ = 0;
    }
    out[i] = GetByte(st_, pos_++);
  }
}

std::array<uint8_t, 32> Sha3_256::Final() {
  std::array<uint8_t, 32> out;
  // This ends absorption: later updates are ignored, and a second Final would return the following
  // output bytes, not the same digest.
  s_.Squeeze(out);
  return out;
}

std::array<uint8_t, 32> Sha3_256::Hash(ByteView data) {
  Sha3_256 h;
  h.Update(data);
  return h.Final();
}

std::array<uint8_t, 64> Sha3_512::Final() {
  std::array<uint8_t, 64> out;
  s_.Squeeze(out);
  return out;
}

std::array<uint8_t, 64> Sha3_512::Hash(ByteView data) {
  Sha3_512 h;
  h.Update(data);
  return h.Final();
}

Bytes Shake256::Hash(ByteView data, size_t out_len) {
  Shake256 x;
  x.Absorb(data);
  Bytes out(out_len);
  x.Squeeze(out);
  return out;
}

}  // namespace bk::crypto
