/*
 * Seals and opens messages with AES-GCM, AES-CCM and ChaCha20-Poly1305 through OpenSSL, and with
 * XChaCha20-Poly1305 through libsodium. NewAEAD checks the key length and picks the class; the
 * OpenSSL classes borrow their contexts from a per-thread cache and hand them back when destroyed.
 * Sealed output is the ciphertext followed by a 16-byte tag. The caller supplies every nonce and
 * must not seal twice with the same one under one key. The OpenSSL classes change their context on
 * each call, so calls on one instance must not overlap.
 */
#include "engine/transport/shadowsocks/shadowaead/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

namespace bk::transport::shadowsocks::shadowaead {
namespace {

constexpr std::size_t kTag = 16;

const EVP_CIPHER* FetchCipher(AEADKind kind, std::size_t key_len) {
  // Fetched once: looking a cipher up by name per datagram is costly.
  static const EVP_CIPHER* gcm[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
  // Function-local statics are initialised once even when threads race here. The fetched ciphers
  // are kept for the life of the process, so the AEAD classes can hold plain pointers to them.
  static const EVP_CIPHER* ccm[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-192-CCM", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-256-CCM", nullptr)};
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  // Maps the key length in bytes to a table slot: 24 gives slot 1, AES-192. Other lengths give -1,
  // which becomes a null result that NewAEAD reports as an error.
  int idx = key_len == 16 ? 0 : key_len == 24 ? 1 : key_len == 32 ? 2 : -1;
  switch (kind) {
    case AEADKind::kAesGcm: return idx < 0 ? nullptr : gcm[idx];
    case AEADKind::kAesCcm: return idx < 0 ? nullptr : ccm[idx];
    case AEADKind::kChacha20Poly1305: return key_len == 32 ? chacha : nullptr;
    default: return nullptr;
  }
}

// Cipher contexts are recycled per thread: datagrams make a keyed AEAD
// each, and allocating a context is a large part of that.
struct CtxCache {
  // Holds contexts that have already been reset, so none carries a key.
  std::vector<EVP_CIPHER_CTX*> free;
  ~CtxCache() {
    for (auto* c : free) EVP_CIPHER_CTX_free(c);
  }
};
// One cache per thread needs no lock. A context goes to the cache of the thread that runs the
// destructor, which need not be the thread it was taken on.
thread_local CtxCache g_ctx_cache;

// Can return null when OpenSSL fails to allocate, so users check before the first init.
EVP_CIPHER_CTX* TakeCtx() {
  if (g_ctx_cache.free.empty()) return EVP_CIPHER_CTX_new();
  auto* c = g_ctx_cache.free.back();
  g_ctx_cache.free.pop_back();
  return c;
}
void GiveCtx(EVP_CIPHER_CTX* c) {
  if (!c) return;
  // Reset wipes the key schedule before the context is reused or freed.
  EVP_CIPHER_CTX_reset(c);
  // The cap bounds idle memory after a burst: with 32 contexts cached, the next one returned is
  // freed.
  if (g_ctx_cache.free.size() < 32) {
    g_ctx_cache.free.push_back(c);
  } else {
    EVP_CIPHER_CTX_free(c);
  }
}

const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// AES-GCM and ChaCha20-Poly1305: the key schedule is set once per context;
// each message only sets the nonce.
class EvpAead final : public AEAD {
 public:
  // The key is copied because callers wipe theirs once construction is done, while the contexts
  // are keyed only on first use.
  EvpAead(const EVP_CIPHER* c, std::span<const std::byte> key) : cipher_(c), key_(key.begin(), key.end()) {}
  ~EvpAead() override {
    // Either pointer is still null if that direction was never used; GiveCtx ignores null.
    GiveCtx(enc_);
    GiveCtx(dec_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  std::size_t NonceSize() const override { return 12; }
  std::size_t Overhead() const override { return kTag; }

  Status Seal(std::byte* dst, std::span<const std::byte> nonce, std::span<const std::byte> src) override {
    // Keyed on first use, so an instance that only seals never takes a decryption context.
    if (!enc_) {
      enc_ = TakeCtx();
      if (!enc_ || EVP_EncryptInit_ex(enc_, cipher_, nullptr, U(key_.data()), nullptr) != 1) return Fail("aead: init failed");
    }
    int n = 0, f = 0;
    // Null cipher and key arguments keep the existing key schedule and replace only the nonce.
    // Both modes produce as many ciphertext bytes as plaintext bytes, so the tag belongs at dst +
    // src.size(): a 2-byte input fills 18 bytes.
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, U(nonce.data())) != 1 ||
        EVP_EncryptUpdate(enc_, U(dst), &n, U(src.data()), static_cast<int>(src.size())) != 1 ||
        EVP_EncryptFinal_ex(enc_, U(dst) + n, &f) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTag, U(dst) + src.size()) != 1)
      return Fail("aead: seal failed");
    return Ok();
  }

  Status Open(std::byte* dst, std::span<const std::byte> nonce, std::span<const std::byte> src) override {
    // Input without room for a tag cannot be authentic, and the subtraction below would wrap
    // around.
    if (src.size() < kTag) return Fail(ErrOpen());
    if (!dec_) {
      dec_ = TakeCtx();
      if (!dec_ || EVP_DecryptInit_ex(dec_, cipher_, nullptr, U(key_.data()), nullptr) != 1) return Fail("aead: init failed");
    }
    std::array<unsigned char, kTag> tag;
    std::size_t ct = src.size() - kTag;
    // OpenSSL's control call takes a non-const pointer, hence the copy. For 34 input bytes, ct is
    // 18 and the tag is the last 16.
    std::memcpy(tag.data(), src.data() + ct, kTag);
    int n = 0, f = 0;
    // The update already writes plaintext to dst, but the tag is checked only in the final call.
    // On failure dst holds unauthenticated bytes that the caller must discard.
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, U(nonce.data())) != 1 ||
        EVP_DecryptUpdate(dec_, U(dst), &n, U(src.data()), static_cast<int>(ct)) != 1 ||
        EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(dec_, U(dst) + n, &f) != 1)
      return Fail(ErrOpen());
    return Ok();
  }

 private:
  const EVP_CIPHER* cipher_;
  std::vector<std::byte> key_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// AES-CCM needs the message length before the data, so every message sets
// the key again.
class CcmAead final : public AEAD {
 public:
  CcmAead(const EVP_CIPHER* c, std::span<const std::byte> key) : cipher_(c), key_(key.begin(), key.end()) {
    // One context serves both directions, since each call starts again from the cipher. A failed
    // allocation shows up as an error from Seal or Open.
    ctx_ = TakeCtx();
  }
  ~CcmAead() override {
    GiveCtx(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  std::size_t NonceSize() const override { return 12; }
  std::size_t Overhead() const override { return kTag; }

  Status Seal(std::byte* dst, std::span<const std::byte> nonce, std::span<const std::byte> src) override {
    int n = 0, f = 0;
    // The order is fixed by CCM: nonce and tag lengths must be set before key and nonce, and the
    // total length must be announced (null input and output) before the data. The data then has to
    // go through in a single update.
    if (!ctx_ || EVP_EncryptInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx_, nullptr, nullptr, U(key_.data()), U(nonce.data())) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &n, nullptr, static_cast<int>(src.size())) != 1 ||
        EVP_EncryptUpdate(ctx_, U(dst), &n, U(src.data()), static_cast<int>(src.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_, U(dst) + n, &f) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, U(dst) + src.size()) != 1)
      return Fail("aead: seal failed");
    return Ok();
  }

  Status Open(std::byte* dst, std::span<const std::byte> nonce, std::span<const std::byte> src) override {
    if (src.size() < kTag) return Fail(ErrOpen());
    std::array<unsigned char, kTag> tag;
    std::size_t ct = src.size() - kTag;
    std::memcpy(tag.data(), src.data() + ct, kTag);
    int n = 0;
    // Unlike GCM, CCM needs the expected tag before the data. The last update verifies it and
    // fails on a mismatch, so there is no final call.
    if (!ctx_ || EVP_DecryptInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1 ||
        EVP_DecryptInit_ex(ctx_, nullptr, nullptr, U(key_.data()), U(nonce.data())) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &n, nullptr, static_cast<int>(ct)) != 1 ||
        EVP_DecryptUpdate(ctx_, U(dst), &n, U(src.data()), static_cast<int>(ct)) != 1)
      return Fail(ErrOpen());
    return Ok();
  }

 private:
  const EVP_CIPHER* cipher_;
  std::vector<std::byte> key_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

class XChachaAead final : public AEAD {
 public:
  // Reads exactly 32 bytes; NewAEAD has checked the length before constructing.
  explicit XChachaAead(std::span<const std::byte> key) { std::memcpy(key_.data(), key.data(), key_.size()); }
  ~XChachaAead() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  std::size_t Overhead() const override { return kTag; }
  Status Seal(std::byte* dst, std::span<const std::byte> nonce, std::span<const std::byte> src) override {
    unsigned long long n = 0;
    // The combined mode appends the tag to the ciphertext, the same layout as the OpenSSL classes.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(U(dst), &n, U(src.data()), src.size(), nullptr, 0, nullptr,
                                                   U(nonce.data()), key_.data()) != 0)
      return Fail("aead: seal failed");
    return Ok();
  }
  Status Open(std::byte* dst, std::span<const std::byte> nonce, std::span<const std::byte> src) override {
    unsigned long long n = 0;
    // libsodium itself rejects input shorter than the tag, so no length check is needed before the
    // call.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(U(dst), &n, nullptr, U(src.data()), src.size(), nullptr, 0,
                                                   U(nonce.data()), key_.data()) != 0)
      return Fail(ErrOpen());
    return Ok();
  }

 private:
  std::array<unsigned char, 32> key_{};
};

}  // namespace

const Error& ErrOpen() {
  static const Error e("cipher: message authentication failed");
  return e;
}

Result<AEADPtr> NewAEAD(AEADKind kind, std::span<const std::byte> key) {
  // Handled first because FetchCipher has no entry for this kind and would return null.
  if (kind == AEADKind::kXChacha20Poly1305) {
    if (key.size() != 32) return Failf("chacha20poly1305: bad key length");
    // A repeated sodium_init returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) return Fail("libsodium initialisation failed");
    return std::make_unique<XChachaAead>(key);
  }
  const EVP_CIPHER* c = FetchCipher(kind, key.size());
  if (!c) {
    if (kind == AEADKind::kChacha20Poly1305) return Fail("chacha20poly1305: bad key length");
    return Failf("crypto/aes: invalid key size {}", key.size());
  }
  if (kind == AEADKind::kAesCcm) return std::make_unique<CcmAead>(c, key);
  return std::make_unique<EvpAead>(c, key);
}

}  // namespace bk::transport::shadowsocks::shadowaead
