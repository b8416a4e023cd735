/*
 * Converts UUIDs to and from text and creates them at random or from a SHA-1 over a namespace and
 * a name. Parse chooses the wrapper by length alone and leaves the digits to ParseBare. UUIDMap
 * tries Parse first and falls back to NewUUIDV5, so text that is no UUID still gets a stable one.
 */
#include "engine/common/utils/uuid.h"

#include "engine/common/utils/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>

namespace bk::utils {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping the canonical dashes when dashed.
std::optional<UUID> ParseBare(std::string_view t) {
  if (t.size() == 36) {
    if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  } else if (t.size() != 32) {
    return std::nullopt;
  }
  UUID u;
  std::size_t out = 0;
  for (std::size_t i = 0; i < t.size();) {
    // The groups have even lengths, so i lands exactly on each dash between pairs: 6, 8, then 9,
    // 11, 13.
    if (t.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    const int hi = HexValue(t[i]);
    const int lo = i + 1 < t.size() ? HexValue(t[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

}  // namespace

std::string UUID::String() const {
  const std::string hex = HexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool UUID::IsNil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::optional<UUID> UUID::Parse(std::string_view t) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // 32 or 36 characters plus two braces; the urn lengths below are the same two plus the 9 of the
  // prefix.
  if (t.size() == 34 || t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    return ParseBare(t.substr(1, t.size() - 2));
  }
  if (t.size() == 41 || t.size() == 45) {
    if (!t.starts_with(kUrn)) return std::nullopt;
    return ParseBare(t.substr(kUrn.size()));
  }
  return ParseBare(t);
}

UUID NewUUIDV4() {
  UUID u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : u.bytes) b = static_cast<uint8_t>(rd());
  }
  // The high nibble becomes the version and the top two bits of byte 8 the variant: 0xAB turns
  // into 0x4B, 0xFF into 0xBF.
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // The namespace goes in before the name; swapping them would change every derived UUID.
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  // SHA-1 yields 20 bytes; the last 4 are dropped.
  std::copy(md, md + 16, u.bytes.begin());
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = UUID::Parse(text)) return *u;
  return NewUUIDV5(kNilUUID, text);
}

}  // namespace bk::utils
