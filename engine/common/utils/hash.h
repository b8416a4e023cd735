// HashType: the MD5 digest of a content, used to tell whether fetched data
// changed since the last fetch. The all-zero value means "no hash".
#pragma once

#include "engine/common/errors/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bk::utils {

class HashType {
 public:
  static constexpr std::size_t kLen = 16;

  HashType() = default;
  explicit HashType(const std::array<uint8_t, kLen>& md5) : md5_(md5) {}

  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lower-case hex digits, first byte first.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Accepts exactly 32 hex digits of either case.
  Status UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  Status UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr std::size_t Len() { return kLen; }
  bool IsValid() const;

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  std::array<uint8_t, kLen> md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);

// Lower-case hex of arbitrary bytes.
std::string HexEncode(std::span<const uint8_t> data);

}  // namespace bk::utils
