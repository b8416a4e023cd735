#include "engine/common/crypto/hkdf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

namespace bk::crypto {

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

SecretArray<32> HkdfSha256Extract(ByteView salt, ByteView ikm) {
  // An absent salt is a string of zeros as long as the hash.
  static const uint8_t kZeros[32] = {};
  SecretArray<32> prk;
  auto mac = HmacSha256(salt.empty() ? ByteView(kZeros, 32) : salt, ikm);
  std::memcpy(prk.data(), mac.data(), 32);
  Wipe(mac.data(), mac.size());
  return prk;
}

bool HkdfSha256Expand(ByteView prk, ByteView info, std::span<uint8_t> out) {
  if (out.size() > 255 * 32) return false;
  SecretBytes t;
  Bytes block;
  size_t done = 0;
  uint8_t counter = 1;
  while (done < out.size()) {
    block.clear();
    block.insert(block.end(), t.data(), t.data() + t.size());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter++);
    auto mac = HmacSha256(prk, block);
    t = SecretBytes(ByteView(mac.data(), mac.size()));
    size_t n = std::min<size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, mac.data(), n);
    done += n;
    Wipe(mac.data(), mac.size());
  }
  Wipe(block);
  return true;
}

bool HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out) {
  auto prk = HkdfSha256Extract(salt, ikm);
  return HkdfSha256Expand(prk, info, out);
}

}  // namespace bk::crypto
