// The container of the core's own data files (key-value spaces, traffic
// days): "TVST", version 1, 8 fresh random bytes, then the record's bytes
// masked with a keystream. The mask is obfuscation, not encryption: files
// are mode 0600 and nothing secret is ever stored in them.
#pragma once

#include "engine/common/errors/error.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace bk::core {

// Masks (or unmasks) payload in place with the keystream of random.
void storeMask(std::span<const std::uint8_t, 8> random, std::span<std::uint8_t> payload);

// The file image of one record (encoded as MessagePack).
Result<std::string> encodeStore(const nlohmann::json& value);
// Writes an image through path + ".tmp" and a rename; parent directories
// are created with mode 0700, the file with mode 0600.
Status writeStoreBytes(const std::string& path, const std::string& bytes);
Status writeStoreFile(const std::string& path, const nlohmann::json& value);
// True only when the file passed the header checks and its payload decoded
// completely.
bool readStoreFile(const std::string& path, nlohmann::json& value);
// The same over bytes already read.
bool decodeStore(std::string bytes, nlohmann::json& value);

// The ChaCha8Rand generator (C2SP chacha8rand) that makes the keystream.
class ChaCha8Rand {
 public:
  explicit ChaCha8Rand(const std::array<std::uint8_t, 32>& seed);
  std::uint64_t next();

 private:
  void refill();
  std::array<std::uint64_t, 4> seed_;
  std::array<std::uint64_t, 32> buf_;
  std::uint32_t i_ = 0, n_ = 0, c_ = 0;
};

}  // namespace bk::core
