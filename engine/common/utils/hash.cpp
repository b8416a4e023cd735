/*
 * Makes MD5 digests with OpenSSL and converts them to and from hex text and raw bytes. Both
 * unmarshal methods check their input before they write md5_, so a failed read leaves the previous
 * hash in place. UnmarshalText reads back what String writes through HexEncode.
 */
#include "engine/common/utils/hash.h"

#include <openssl/evp.h>

#include <algorithm>

namespace bk::utils {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; 'c' gives 2 + 10 = 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex decoder's text for a bad digit: "U+0067 'g'".
Error InvalidByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Only printable ASCII is quoted; other bytes are shown by their code alone.
  if (b >= 0x20 && b < 0x7F) return Error::Format("encoding/hex: invalid byte: U+{:04X} '{}'", b, c);
  return Error::Format("encoding/hex: invalid byte: U+{:04X}", b);
}

const Error& ErrInvalidHashLength() {
  static const Error e("invalid hash length");
  return e;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // The high half goes first, so 0x9E becomes "9e".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string HashType::String() const { return HexEncode(md5_); }

Status HashType::UnmarshalText(std::string_view text) {
  // The division lets 33 digits through, as 33 / 2 is 16, so that they reach the odd-length check
  // below; 31 and 34 digits stop here.
  if (text.size() / 2 != kLen) return Fail(ErrInvalidHashLength());
  // Mirrors a hex decoder: a bad digit is reported before an odd length.
  std::array<uint8_t, kLen> out{};
  // Stops before an unpaired last digit, which also keeps i / 2 below kLen.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    if (hi < 0) return Fail(InvalidByte(text[i]));
    const int lo = HexValue(text[i + 1]);
    if (lo < 0) return Fail(InvalidByte(text[i + 1]));
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0) return Fail(InvalidByte(text.back()));
    return Fail("encoding/hex: odd length hex string");
  }
  // Reached only when every digit was good.
  md5_ = out;
  return Ok();
}

Status HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != kLen) return Fail(ErrInvalidHashLength());
  std::copy(data.begin(), data.end(), md5_.begin());
  return Ok();
}

bool HashType::IsValid() const {
  return std::any_of(md5_.begin(), md5_.end(), [](uint8_t b) { return b != 0; });
}

HashType MakeHash(std::span<const uint8_t> data) {
  std::array<uint8_t, HashType::kLen> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_md5(), nullptr);
  return HashType(md);
}

HashType MakeHash(std::string_view data) {
  // Building the span by hand selects the byte overload, and the explicit size lets embedded NUL
  // characters count.
  return MakeHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace bk::utils
