/*
 * Turns a key and an IV into keystreams for AES in CTR and CFB mode, RC4 keyed through MD5, and
 * three ChaCha20 variants. The factory functions at the end return a shared, immutable Cipher that
 * holds its own copy of the key. Each Encrypter or Decrypter call makes an independent Stream
 * whose position moves on with the bytes it processes, so the data of one direction has to go
 * through one Stream, in order. OpenSSL does AES and MD5, libsodium does ChaCha, and RC4 is
 * written out here.
 */
#include "engine/transport/shadowsocks/shadowstream/cipher.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

namespace bk::transport::shadowsocks::shadowstream {
namespace {

const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// Owns a copy of the key, so a cipher does not depend on the caller's span staying valid. The copy
// is wiped with OPENSSL_cleanse because a plain memset just before the memory is freed may be
// optimised away.
class Key {
 public:
  explicit Key(std::span<const std::byte> k) : k_(k.begin(), k.end()) {}
  ~Key() { OPENSSL_cleanse(k_.data(), k_.size()); }
  const std::vector<std::byte>& bytes() const { return k_; }

 private:
  std::vector<std::byte> k_;
};

// Wraps one OpenSSL context, which remembers the position in the stream. The raw pointer is owned
// here and a copied object would free it twice, so instances should stay behind the StreamPtr they
// are created in.
class EvpStream final : public Stream {
 public:
  EvpStream(const EVP_CIPHER* c, const std::vector<std::byte>& key, std::span<const std::byte> iv, bool enc) {
    ctx_ = EVP_CIPHER_CTX_new();
    // OpenSSL gets bare pointers without lengths: the key must have the size c was chosen for, and
    // iv must have 16 bytes.
    if (ctx_) EVP_CipherInit_ex(ctx_, c, nullptr, U(key.data()), U(iv.data()), enc ? 1 : 0);
  }
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  void XORKeyStream(std::byte* dst, const std::byte* src, std::size_t n) override {
    // Counter and feedback modes carry partial blocks over between calls.
    while (n > 0) {
      // The library takes the length as an int, so a larger input goes through in steps of at most
      // 2^30 bytes; 3 GiB takes three.
      int step = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
      int out = 0;
      EVP_CipherUpdate(ctx_, U(dst), &out, U(src), step);
      dst += step;
      src += step;
      n -= step;
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Picks the AES variant by key length and returns null for anything but 16, 24 or 32 bytes. The
// ciphers are fetched once, on the first call, and kept for the life of the process, which is why
// AesCipherImpl can hold a plain pointer. Any mode other than "ctr" selects CFB.
const EVP_CIPHER* AesCipher(const char* mode, std::size_t key_len) {
  static const EVP_CIPHER* ctr[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)};
  static const EVP_CIPHER* cfb[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr)};
  int idx = key_len == 16 ? 0 : key_len == 24 ? 1 : key_len == 32 ? 2 : -1;
  if (idx < 0) return nullptr;
  return std::strcmp(mode, "ctr") == 0 ? ctr[idx] : cfb[idx];
}

class AesCipherImpl final : public Cipher {
 public:
  AesCipherImpl(const EVP_CIPHER* c, std::span<const std::byte> key, bool feedback)
      : c_(c), key_(key), feedback_(feedback) {}
  StreamPtr Encrypter(std::span<const std::byte> iv) const override {
    return std::make_unique<EvpStream>(c_, key_.bytes(), iv, true);
  }
  StreamPtr Decrypter(std::span<const std::byte> iv) const override {
    // CTR is symmetric; CFB decrypts with the cipher in its decrypting state.
    return std::make_unique<EvpStream>(c_, key_.bytes(), iv, !feedback_);
  }
  // Both modes start from one full AES block, which is 16 bytes for every key size.
  int IVSize() const override { return 16; }

 private:
  const EVP_CIPHER* c_;
  Key key_;
  // Set for CFB, whose next keystream block is made from ciphertext, so the context must know
  // whether the ciphertext is its input or its output.
  bool feedback_;
};

// Keeps a permutation of the values 0 to 255 and two indices. XORKeyStream works on local copies
// of the indices and stores them back at the end, so several short calls give the same output as
// one long call.
class Rc4 final : public Stream {
 public:
  // Key schedule: swaps driven by the key bytes, repeated cyclically, shuffle the identity
  // permutation. The key must not be empty, because its size is the divisor in the index.
  explicit Rc4(std::span<const unsigned char> key) {
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<std::uint8_t>(j + s_[i] + key[i % key.size()]);
      std::swap(s_[i], s_[j]);
    }
  }
  ~Rc4() override { OPENSSL_cleanse(s_.data(), s_.size()); }
  void XORKeyStream(std::byte* dst, const std::byte* src, std::size_t n) override {
    std::uint8_t i = i_, j = j_;
    for (std::size_t k = 0; k < n; ++k) {
      i = static_cast<std::uint8_t>(i + 1);
      j = static_cast<std::uint8_t>(j + s_[i]);
      std::swap(s_[i], s_[j]);
      // The sum is computed as an int and can pass 255; the cast wraps it to a valid index, so 200
      // + 100 selects entry 44.
      dst[k] = src[k] ^ static_cast<std::byte>(s_[static_cast<std::uint8_t>(s_[i] + s_[j])]);
    }
    i_ = i;
    j_ = j;
  }

 private:
  std::array<std::uint8_t, 256> s_;
  std::uint8_t i_ = 0, j_ = 0;
};

class Rc4Md5Cipher final : public Cipher {
 public:
  explicit Rc4Md5Cipher(std::span<const std::byte> key) : key_(key) {}
  // RC4 only XORs its keystream over the data, so both directions use the same construction.
  StreamPtr Encrypter(std::span<const std::byte> iv) const override { return Make(iv); }
  StreamPtr Decrypter(std::span<const std::byte> iv) const override { return Make(iv); }
  int IVSize() const override { return 16; }

 private:
  // Hashes the key followed by the IV with MD5 and uses the digest as the RC4 key, so one
  // long-term key yields a different keystream for each IV. The digest fills k exactly, and k is
  // wiped once the Rc4 object has absorbed it.
  StreamPtr Make(std::span<const std::byte> iv) const {
    std::array<unsigned char, 16> k;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m, EVP_md5(), nullptr);
    EVP_DigestUpdate(m, key_.bytes().data(), key_.bytes().size());
    EVP_DigestUpdate(m, iv.data(), iv.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(m, k.data(), &len);
    EVP_MD_CTX_free(m);
    auto s = std::make_unique<Rc4>(k);
    OPENSSL_cleanse(k.data(), k.size());
    return s;
  }
  Key key_;
};

// ChaCha keystreams that continue across calls: whole blocks go straight
// through the library at the running block counter, a partial block is kept
// as a keystream remainder.
class ChachaStream final : public Stream {
 public:
  // The variants differ in nonce and block counter: 8 bytes with a 64-bit counter, 12 bytes with a
  // 32-bit one, and 24 bytes with a 64-bit one.
  enum class Kind { kOriginal, kIetf, kX };
  // Lengths are not checked here. NewChacha has made sure of the 32 key bytes; iv should have
  // IVSize() bytes and must not exceed the 24 that nonce_ can hold.
  ChachaStream(Kind kind, std::span<const std::byte> key, std::span<const std::byte> iv) : kind_(kind) {
    std::memcpy(key_.data(), key.data(), 32);
    std::memcpy(nonce_.data(), iv.data(), iv.size());
  }
  ~ChachaStream() override {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(rest_.data(), rest_.size());
  }

  // After a first call of 10 bytes, a call of 200 takes the 54 left in rest_, then two whole
  // blocks (128 bytes), then 18 bytes of a newly made block, leaving rest_pos_ at 18.
  void XORKeyStream(std::byte* dst, const std::byte* src, std::size_t n) override {
    while (n > 0 && rest_pos_ < 64) {
      *dst++ = *src++ ^ static_cast<std::byte>(rest_[rest_pos_++]);
      --n;
    }
    std::size_t whole = n / 64 * 64;
    while (whole > 0) {
      std::size_t blocks = whole / 64;
      if (kind_ == Kind::kIetf) {
        // Keep a run inside one 2^32-block span of the 32-bit counter word.
        std::uint64_t left = (std::uint64_t{1} << 32) - (counter_ & 0xFFFFFFFF);
        // With counter_ at 0xFFFFFFFE a run of five blocks is split into two and then three, so
        // the counter word never wraps within one library call.
        blocks = std::min<std::uint64_t>(blocks, left);
      }
      Xor(U(dst), U(src), blocks * 64, counter_);
      counter_ += blocks;
      dst += blocks * 64;
      src += blocks * 64;
      whole -= blocks * 64;
      n -= blocks * 64;
    }
    if (n > 0) {
      // XORing zeros with the keystream gives the keystream itself, so the previous block has to
      // be cleared out first.
      rest_.fill(0);
      Xor(rest_.data(), rest_.data(), 64, counter_);
      ++counter_;
      rest_pos_ = 0;
      while (n > 0) {
        *dst++ = *src++ ^ static_cast<std::byte>(rest_[rest_pos_++]);
        --n;
      }
    }
  }

 private:
  void Xor(unsigned char* out, const unsigned char* in, std::size_t len, std::uint64_t counter) {
    switch (kind_) {
      case Kind::kOriginal:
        crypto_stream_chacha20_xor_ic(out, in, len, nonce_.data(), counter, key_.data());
        break;
      case Kind::kX:
        crypto_stream_xchacha20_xor_ic(out, in, len, nonce_.data(), counter, key_.data());
        break;
      case Kind::kIetf: {
        // Past 2^32 blocks the counter carries into the first nonce word.
        std::array<unsigned char, 12> n = nonce_as_ietf();
        std::uint32_t w = static_cast<std::uint32_t>(n[0]) | static_cast<std::uint32_t>(n[1]) << 8 |
                          static_cast<std::uint32_t>(n[2]) << 16 | static_cast<std::uint32_t>(n[3]) << 24;
        // At block 2^32 + 5 the first nonce word, read as little-endian, goes up by 1 and the
        // library gets counter 5. That matches a 64-bit counter running across both words.
        w += static_cast<std::uint32_t>(counter >> 32);
        for (int i = 0; i < 4; ++i) n[i] = static_cast<unsigned char>(w >> (8 * i));
        crypto_stream_chacha20_ietf_xor_ic(out, in, len, n.data(), static_cast<std::uint32_t>(counter), key_.data());
        break;
      }
    }
  }
  std::array<unsigned char, 12> nonce_as_ietf() const {
    std::array<unsigned char, 12> n;
    std::memcpy(n.data(), nonce_.data(), 12);
    return n;
  }

  Kind kind_;
  std::array<unsigned char, 32> key_{};
  std::array<unsigned char, 24> nonce_{};
  std::array<unsigned char, 64> rest_{};
  // Index of the next unused byte in rest_; 64 means that nothing is left, which is also the
  // starting state.
  std::size_t rest_pos_ = 64;
  // Number of the next block to generate, already past the one held in rest_.
  std::uint64_t counter_ = 0;
};

class ChachaCipher final : public Cipher {
 public:
  ChachaCipher(ChachaStream::Kind kind, std::span<const std::byte> key) : kind_(kind), key_(key) {}
  StreamPtr Encrypter(std::span<const std::byte> iv) const override {
    return std::make_unique<ChachaStream>(kind_, key_.bytes(), iv);
  }
  // XORing the same keystream a second time restores the data, so decryption needs no separate
  // path.
  StreamPtr Decrypter(std::span<const std::byte> iv) const override { return Encrypter(iv); }
  int IVSize() const override {
    return kind_ == ChachaStream::Kind::kOriginal ? 8 : kind_ == ChachaStream::Kind::kIetf ? 12 : 24;
  }

 private:
  ChachaStream::Kind kind_;
  Key key_;
};

Result<CipherPtr> NewChacha(ChachaStream::Kind kind, std::span<const std::byte> key) {
  if (key.size() != 32) return Fail(NewKeySizeError(32));
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and calling it for each new cipher is fine.
  if (sodium_init() < 0) return Fail("libsodium initialisation failed");
  return std::make_shared<ChachaCipher>(kind, key);
}

}  // namespace

KeySizeError::KeySizeError(int n) : ErrorNode(fmt::format("key size error: need {} bytes", n), nullptr), n_(n) {}
Error NewKeySizeError(int n) { return Error(std::make_shared<KeySizeError>(n)); }

Result<CipherPtr> AESCTR(std::span<const std::byte> key) {
  const EVP_CIPHER* c = AesCipher("ctr", key.size());
  if (!c) return Failf("crypto/aes: invalid key size {}", key.size());
  return std::make_shared<AesCipherImpl>(c, key, false);
}
Result<CipherPtr> AESCFB(std::span<const std::byte> key) {
  const EVP_CIPHER* c = AesCipher("cfb", key.size());
  if (!c) return Failf("crypto/aes: invalid key size {}", key.size());
  return std::make_shared<AesCipherImpl>(c, key, true);
}
// Any key length is accepted, as the key is only ever fed to the hash.
Result<CipherPtr> RC4MD5(std::span<const std::byte> key) { return std::make_shared<Rc4Md5Cipher>(key); }
Result<CipherPtr> ChaCha20(std::span<const std::byte> key) { return NewChacha(ChachaStream::Kind::kOriginal, key); }
Result<CipherPtr> Chacha20IETF(std::span<const std::byte> key) { return NewChacha(ChachaStream::Kind::kIetf, key); }
Result<CipherPtr> Xchacha20(std::span<const std::byte> key) { return NewChacha(ChachaStream::Kind::kX, key); }

}  // namespace bk::transport::shadowsocks::shadowstream
