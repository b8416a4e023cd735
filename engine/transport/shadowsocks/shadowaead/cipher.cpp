/*
 * Derives a subkey from a pre-shared key and a salt with HKDF-SHA1 and builds an AEAD from it. The
 * factory functions validate the key length and return a shared cipher object that does not change
 * afterwards. Its Encrypter and Decrypter run the same derivation, so both ends reach the same
 * subkey from the same salt. The HMAC state behind the derivation is per thread, which lets
 * connections on different threads use one cipher without a lock.
 */
#include "engine/transport/shadowsocks/shadowaead/cipher.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace bk::transport::shadowsocks::shadowaead {
namespace {

class MetaCipher final : public Cipher {
 public:
  MetaCipher(std::span<const std::byte> psk, AEADKind kind) : psk_(psk.begin(), psk.end()), kind_(kind) {}
  ~MetaCipher() override { OPENSSL_cleanse(psk_.data(), psk_.size()); }
  int KeySize() const override { return static_cast<int>(psk_.size()); }
  // The salt matches the key length but is never under 16 bytes: keys of 16, 24 and 32 bytes give
  // salts of 16, 24 and 32.
  int SaltSize() const override { return psk_.size() > 16 ? static_cast<int>(psk_.size()) : 16; }
  Result<AEADPtr> Encrypter(std::span<const std::byte> salt) const override { return Make(salt); }
  Result<AEADPtr> Decrypter(std::span<const std::byte> salt) const override { return Make(salt); }

 private:
  Result<AEADPtr> Make(std::span<const std::byte> salt) const {
    std::array<std::byte, 64> subkey{};
    // The subkey is as long as the pre-shared key, at most 32 bytes after the factory check, so it
    // fits the 64-byte array.
    std::span<std::byte> k(subkey.data(), psk_.size());
    HKDFSHA1(psk_, salt, "ss-subkey", k);
    auto a = NewAEAD(kind_, k);
    // Wiping here is possible because each AEAD class keeps its own copy of the key.
    OPENSSL_cleanse(subkey.data(), subkey.size());
    return a;
  }
  std::vector<std::byte> psk_;
  AEADKind kind_;
};

Result<CipherPtr> Make(std::span<const std::byte> psk, AEADKind kind) {
  // Check the key length once here so that subkeys never fail later.
  if (kind == AEADKind::kChacha20Poly1305 || kind == AEADKind::kXChacha20Poly1305) {
    if (psk.size() != 32) return Fail(NewKeySizeError(32));
  } else if (psk.size() != 16 && psk.size() != 24 && psk.size() != 32) {
    return Failf("crypto/aes: invalid key size {}", psk.size());
  }
  return std::make_shared<MetaCipher>(psk, kind);
}

}  // namespace

KeySizeError::KeySizeError(int n) : ErrorNode(fmt::format("key size error: need {} bytes", n), nullptr), n_(n) {}
Error NewKeySizeError(int n) { return Error(std::make_shared<KeySizeError>(n)); }

namespace {

// HMAC-SHA1 over prefetched digest state: this runs for every datagram, and
// looking the digest up by name each time costs more than the hashing.
class HmacSha1 {
 public:
  HmacSha1() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~HmacSha1() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  // key is at most 64 bytes here (salts and digests).
  void Mac(std::span<const unsigned char> key, std::span<const unsigned char> a, std::span<const unsigned char> b,
           unsigned char out[20]) {
    unsigned char pad[64];
    std::memset(pad, 0, sizeof pad);
    // HMAC pads a short key with zeros up to the 64-byte SHA-1 block.
    std::memcpy(pad, key.data(), std::min<std::size_t>(key.size(), 64));
    for (auto& c : pad) c ^= 0x36;
    unsigned char inner[20];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, pad, 64);
    // a and b are hashed one after the other, which equals hashing their concatenation without
    // building it.
    EVP_DigestUpdate(ctx_, a.data(), a.size());
    EVP_DigestUpdate(ctx_, b.data(), b.size());
    EVP_DigestFinal_ex(ctx_, inner, &len);
    // Turns the inner pad into the outer one in place: a zero key byte is 0x36 by now, and 0x36 ^
    // 0x36 ^ 0x5c leaves 0x5c.
    for (auto& c : pad) c ^= 0x36 ^ 0x5c;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, pad, 64);
    EVP_DigestUpdate(ctx_, inner, 20);
    EVP_DigestFinal_ex(ctx_, out, &len);
    OPENSSL_cleanse(pad, sizeof pad);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

std::span<const unsigned char> U(std::span<const std::byte> b) {
  return {reinterpret_cast<const unsigned char*>(b.data()), b.size()};
}

}  // namespace

void HKDFSHA1(std::span<const std::byte> secret, std::span<const std::byte> salt, std::string_view info,
              std::span<std::byte> out) {
  thread_local HmacSha1 hmac;
  unsigned char prk[20];
  if (salt.size() > 64) {
    // Longer HMAC keys are hashed first; no salt here is that long.
    unsigned char d[20];
    unsigned int len = 0;
    EVP_Digest(salt.data(), salt.size(), d, &len, EVP_sha1(), nullptr);
    hmac.Mac({d, 20}, U(secret), {}, prk);
  } else {
    // In the extract step the salt is the HMAC key and the secret is the message; swapping them
    // would give subkeys no peer shares.
    hmac.Mac(U(salt), U(secret), {}, prk);
  }
  unsigned char t[20];
  std::size_t tlen = 0, done = 0;
  // Room for the longest round: previous digest, capped info and the counter byte.
  unsigned char msg[20 + 256 + 1];
  // Each round hashes the previous block, info and a counter starting at 1; the first has no
  // previous block as tlen is 0. A 32-byte subkey takes two rounds, 20 bytes and then 12. The
  // one-byte counter limits out to 255 * 20 = 5100 bytes.
  for (unsigned char i = 1; done < out.size(); ++i) {
    std::size_t m = 0;
    std::memcpy(msg, t, tlen);
    m += tlen;
    std::size_t info_len = std::min<std::size_t>(info.size(), 256);
    std::memcpy(msg + m, info.data(), info_len);
    m += info_len;
    msg[m++] = i;
    hmac.Mac({prk, 20}, {msg, m}, {}, t);
    tlen = 20;
    std::size_t take = std::min<std::size_t>(20, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
}

Result<CipherPtr> AESGCM(std::span<const std::byte> psk) { return Make(psk, AEADKind::kAesGcm); }
Result<CipherPtr> AESCCM(std::span<const std::byte> psk) { return Make(psk, AEADKind::kAesCcm); }
Result<CipherPtr> Chacha20Poly1305(std::span<const std::byte> psk) { return Make(psk, AEADKind::kChacha20Poly1305); }
Result<CipherPtr> XChacha20Poly1305(std::span<const std::byte> psk) { return Make(psk, AEADKind::kXChacha20Poly1305); }
Result<CipherPtr> XChacha8Poly1305(std::span<const std::byte> psk) { return Make(psk, AEADKind::kXChacha20Poly1305); }
Result<CipherPtr> Chacha8Poly1305(std::span<const std::byte> psk) {
  // The length is checked first, so a wrong key reports its size and a right one still ends as
  // unsupported.
  if (psk.size() != 32) return Fail(NewKeySizeError(32));
  return Fail("chacha8-poly1305: unsupported cipher");
}

}  // namespace bk::transport::shadowsocks::shadowaead
