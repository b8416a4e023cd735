// Keccak-f[1600] and the SHA-3 family built on it: SHA3-256, SHA3-512 and
// the incremental extendable-output functions SHAKE128 and SHAKE256.
#pragma once

#include <array>
#include <cstdint>

#include "engine/common/crypto/bytes.h"

namespace bk::crypto {

void KeccakF1600(uint64_t state[25]);

// A Keccak sponge with a given rate and domain-separation byte. Absorb any
// number of times, then Squeeze any number of times; absorbing after the
// first squeeze is a programming error and is ignored.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate, uint8_t domain) : rate_(rate), domain_(domain) {}
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void Absorb(ByteView data);
  void Squeeze(std::span<uint8_t> out);
  void Reset();

 private:
  void Pad();

  uint64_t st_[25] = {};
  size_t rate_;
  uint8_t domain_;
  size_t pos_ = 0;  // byte position inside the current block
  bool squeezing_ = false;
};

class Sha3_256 {
 public:
  static constexpr size_t kSize = 32;
  void Update(ByteView data) { s_.Absorb(data); }
  std::array<uint8_t, kSize> Final();
  static std::array<uint8_t, kSize> Hash(ByteView data);

 private:
  KeccakSponge s_{136, 0x06};
};

class Sha3_512 {
 public:
  static constexpr size_t kSize = 64;
  void Update(ByteView data) { s_.Absorb(data); }
  std::array<uint8_t, kSize> Final();
  static std::array<uint8_t, kSize> Hash(ByteView data);

 private:
  KeccakSponge s_{72, 0x06};
};

class Shake128 {
 public:
  static constexpr size_t kRate = 168;
  void Absorb(ByteView data) { s_.Absorb(data); }
  void Squeeze(std::span<uint8_t> out) { s_.Squeeze(out); }
  void Reset() { s_.Reset(); }

 private:
  KeccakSponge s_{kRate, 0x1f};
};

class Shake256 {
 public:
  static constexpr size_t kRate = 136;
  void Absorb(ByteView data) { s_.Absorb(data); }
  void Squeeze(std::span<uint8_t> out) { s_.Squeeze(out); }
  void Reset() { s_.Reset(); }
  static Bytes Hash(ByteView data, size_t out_len);

 private:
  KeccakSponge s_{kRate, 0x1f};
};

}  // namespace bk::crypto
