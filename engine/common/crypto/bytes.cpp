/*
 * Passes wiping, comparison and randomness to OpenSSL, handling empty input first.
 */
#include "engine/common/crypto/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace bk::crypto {

void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Unequal lengths return at once, so only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace bk::crypto
