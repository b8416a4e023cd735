// BLAKE3: plain hash, keyed hash and key derivation, with extendable output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/common/crypto/bytes.h"

namespace bk::crypto {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;

  Blake3();  // plain hash
  // Keyed hash; nullopt unless the key is 32 bytes.
  static std::optional<Blake3> Keyed(ByteView key);
  static Blake3 DeriveKey(std::string_view context);
  ~Blake3();

  void Update(ByteView data);
  // Any length of output; the first 32 bytes are the default digest. The
  // hasher may be finalised more than once and updated in between.
  void Finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutSize> Final() const;

  static std::array<uint8_t, kOutSize> Hash(ByteView data);
  // nullopt unless the key is 32 bytes.
  static std::optional<std::array<uint8_t, kOutSize>> KeyedHash(ByteView key, ByteView data);
  static Bytes DeriveKey(std::string_view context, ByteView material, size_t out_len = kOutSize);

 private:
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter;
    uint8_t block[64];
    uint8_t block_len;
    uint8_t blocks_compressed;
    uint32_t flags;
  };
  Blake3(const uint32_t key[8], uint32_t flags);
  void ResetChunk(uint64_t counter);
  void PushCv(const uint32_t cv[8], uint64_t total_chunks);

  uint32_t key_[8];
  uint32_t flags_;
  Chunk chunk_;
  uint32_t stack_[54][8];
  uint8_t stack_len_ = 0;
};

}  // namespace bk::crypto
