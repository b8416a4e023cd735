/*
 * Provides SHA-256, HMAC and HKDF through OpenSSL. The three HKDF functions share RunHkdf, which
 * builds a parameter list for the chosen mode and runs one derivation. Extract followed by Expand
 * gives the same result as the combined call for the same inputs.
 */
#include "engine/common/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstring>

namespace bk::crypto {
namespace {

// Gives an empty input a non-null pointer to pass along with its zero length.
const uint8_t kEmpty[1] = {0};

// One HKDF operation of OpenSSL's provider in the given mode.
bool RunHkdf(int mode, ByteView salt, ByteView key, ByteView info, std::span<uint8_t> out) {
  // Fetched once and kept for the life of the process; each call makes its own context, so calls
  // share no derivation state.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  // Six slots fit the fullest case exactly: mode, digest, key, salt, info and the end marker.
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.empty() ? kEmpty : key.data()), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                    salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                                    info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

SecretArray<32> HkdfSha256Extract(ByteView salt, ByteView ikm) {
  SecretArray<32> prk;
  // Extract-only mode yields exactly one digest, which is why the output is 32 bytes.
  if (!RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk.span())) {
    // The provider is built in; fall back to the definition if it is not.
    static const uint8_t kZeros[32] = {};
    // Extract is by definition an HMAC with the salt as key and the input material as message, so
    // this path gives the same result.
    auto mac = HmacSha256(salt.empty() ? ByteView(kZeros, 32) : salt, ikm);
    std::memcpy(prk.data(), mac.data(), 32);
    Wipe(mac.data(), mac.size());
  }
  return prk;
}

bool HkdfSha256Expand(ByteView prk, ByteView info, std::span<uint8_t> out) {
  // HKDF numbers its 32-byte blocks with a single byte, which caps the output at 255 * 32 = 8160
  // bytes.
  if (out.size() > 255 * 32) return false;
  if (out.empty()) return true;
  return RunHkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

bool HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out) {
  if (out.empty()) return true;
  return RunHkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, out);
}

}  // namespace bk::crypto
