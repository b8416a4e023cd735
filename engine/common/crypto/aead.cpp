/*
 * Wraps two OpenSSL cipher contexts, one for sealing and one for opening, in a movable object.
 * Create fixes the cipher, nonce length and key; each later Seal or Open only loads a new nonce.
 * The overloads that return buffers size them and call the raw-pointer versions. Calls change the
 * contexts, so one object must not be used by several threads at once.
 */
#include "engine/common/crypto/aead.h"

#include <openssl/evp.h>

namespace bk::crypto {

struct Aead::State {
  Kind kind;
  SecretBytes key;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  // Freeing a null context does nothing, so a State abandoned halfway through Create is released
  // correctly too.
  ~State() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

namespace {

const EVP_CIPHER* CipherOf(Aead::Kind k) {
  switch (k) {
    case Aead::Kind::kChaCha20Poly1305: return EVP_chacha20_poly1305();
    case Aead::Kind::kAes128Gcm: return EVP_aes_128_gcm();
    case Aead::Kind::kAes256Gcm: return EVP_aes_256_gcm();
  }
  return nullptr;
}

}  // namespace

size_t Aead::KeySize(Kind kind) { return kind == Kind::kAes128Gcm ? 16 : 32; }

std::optional<Aead> Aead::Create(Kind kind, ByteView key) {
  if (key.size() != KeySize(kind)) return std::nullopt;
  auto s = std::make_unique<State>();
  s->kind = kind;
  s->key = SecretBytes(key);
  s->enc = EVP_CIPHER_CTX_new();
  s->dec = EVP_CIPHER_CTX_new();
  if (!s->enc || !s->dec) return std::nullopt;
  const EVP_CIPHER* c = CipherOf(kind);
  // The order matters: the cipher comes first because the length control needs one, then the nonce
  // length, then the key. The nonce itself is left for each message.
  if (EVP_EncryptInit_ex(s->enc, c, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(s->enc, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(s->enc, nullptr, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(s->dec, c, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(s->dec, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(s->dec, nullptr, nullptr, key.data(), nullptr) != 1) {
    return std::nullopt;
  }
  return Aead(std::move(s));
}

Aead::Aead(std::unique_ptr<State> s) : s_(std::move(s)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

bool Aead::Seal(ByteView nonce, ByteView pt, ByteView aad, uint8_t* out) {
  if (nonce.size() != kNonceSize) return false;
  EVP_CIPHER_CTX* c = s_->enc;
  int len = 0;
  // Null cipher and key arguments keep those set by Create, so only the nonce changes.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // A null output pointer marks the input as additional data, which must go in before the
  // plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!pt.empty() && EVP_EncryptUpdate(c, out, &len, pt.data(), static_cast<int>(pt.size())) != 1) return false;
  // Final adds no bytes for these ciphers; it completes the tag, which can be read only afterwards
  // and goes right behind the ciphertext.
  if (EVP_EncryptFinal_ex(c, out + pt.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + pt.size()) == 1;
}

bool Aead::Open(ByteView nonce, ByteView ct, ByteView aad, uint8_t* out) {
  if (nonce.size() != kNonceSize || ct.size() < kTagSize) return false;
  EVP_CIPHER_CTX* c = s_->dec;
  // The tag is the last 16 bytes: a 20-byte input holds 4 bytes of ciphertext.
  size_t n = ct.size() - kTagSize;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (n != 0 && EVP_DecryptUpdate(c, out, &len, ct.data(), static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(ct.data() + n)) != 1) {
    return false;
  }
  // With no ciphertext the caller's buffer may be empty, so Final gets a scratch pointer instead.
  uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(c, n != 0 ? out + n : scratch, &len) != 1) {
    // Plaintext reaches out before the tag is checked, so a mismatch must erase it. Callers may
    // use out only after a true result.
    Wipe(out, n);
    return false;
  }
  return true;
}

Bytes Aead::Seal(ByteView nonce, ByteView pt, ByteView aad) {
  Bytes out(pt.size() + kTagSize);
  // Success yields at least the 16 tag bytes, so an empty result can only mean failure.
  if (!Seal(nonce, pt, aad, out.data())) return {};
  return out;
}

std::optional<SecretBytes> Aead::Open(ByteView nonce, ByteView ct, ByteView aad) {
  if (ct.size() < kTagSize) return std::nullopt;
  SecretBytes out(ct.size() - kTagSize);
  if (!Open(nonce, ct, aad, out.data())) return std::nullopt;
  return out;
}

}  // namespace bk::crypto
