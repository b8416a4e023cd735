/*
 * Turns a cipher name plus a key or password into an object that wraps stream and packet
 * connections with encryption. PickCipher normalises the name, resolves an alias, looks in the
 * AEAD table and then in the stream cipher table, and builds the cipher from a key of the size
 * listed there. The resulting object hands the same underlying cipher to each connection it wraps.
 * The tables are constant and built on first use.
 */
#include "engine/transport/shadowsocks/core/cipher.h"

#include "engine/transport/shadowsocks/shadowaead/conn.h"
#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/shadowsocks/shadowstream/conn.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace bk::transport::shadowsocks::core {
namespace {

// One table row: the exact key length in bytes and the function that builds the cipher from such a
// key.
template <class Ctor>
struct Entry {
  std::size_t KeySize;
  Ctor New;
};
using AeadCtor = Result<shadowaead::CipherPtr> (*)(std::span<const std::byte>);
using StreamCtor = Result<shadowstream::CipherPtr> (*)(std::span<const std::byte>);

// Names must be upper case, since PickCipher converts its input before the lookup. One constructor
// serves several AES rows and receives nothing but the key, so the key's length is what selects
// the variant.
const std::map<std::string, Entry<AeadCtor>, std::less<>>& AeadList() {
  static const std::map<std::string, Entry<AeadCtor>, std::less<>> m = {
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_AES_128_CCM", {16, shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, shadowaead::AESCCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, shadowaead::Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, shadowaead::XChacha8Poly1305}},
  };
  return m;
}

// Consulted only after the AEAD table. Matching is on the whole name, so CHACHA20-IETF is found
// here while CHACHA20-IETF-POLY1305 leads to an AEAD cipher.
const std::map<std::string, Entry<StreamCtor>, std::less<>>& StreamList() {
  static const std::map<std::string, Entry<StreamCtor>, std::less<>> m = {
      {"RC4-MD5", {16, shadowstream::RC4MD5}},
      {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},
      {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},
      {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},
      {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}},
      {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return m;
}

// Maps the common names to keys of the AEAD table. It is applied once, so a target must be a table
// key and not another alias; otherwise the name ends up as not supported.
const std::map<std::string, std::string, std::less<>>& Aliases() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  return m;
}

}  // namespace

const Error& ErrCipherNotSupported() {
  static const Error e("cipher not supported");
  return e;
}

// The wrapper takes over pc but gets c_ as it is, so one cipher object can wrap many connections.
net::EnhancePacketConnPtr AeadCipher::PacketConn(net::EnhancePacketConnPtr pc) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), c_);
}
net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowaead::Conn>(std::move(c), c_);
}
net::EnhancePacketConnPtr StreamCipher::PacketConn(net::EnhancePacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), c_);
}
net::EnhancePacketConnPtr StreamCipher::PacketConn(net::EnhancePacketConnPtr pc, net::AddrPtr server) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), c_, std::move(server));
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), c_);
}

// Derives a key by chaining MD5: the first block is the digest of the password, each later one the
// digest of the previous block followed by the password. This matches OpenSSL's EVP_BytesToKey
// with MD5, no salt and one round. Both ends must derive the same bytes, so a change here breaks
// password-based setups.
std::vector<std::byte> Kdf(std::string_view password, std::size_t keyLen) {
  std::vector<std::byte> out;
  unsigned char prev[16];
  std::size_t prev_len = 0;
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  while (out.size() < keyLen) {
    EVP_DigestInit_ex(m, EVP_md5(), nullptr);
    // prev_len is 0 in the first round, so only the password is hashed then.
    EVP_DigestUpdate(m, prev, prev_len);
    EVP_DigestUpdate(m, password.data(), password.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(m, prev, &len);
    prev_len = 16;
    auto p = reinterpret_cast<const std::byte*>(prev);
    out.insert(out.end(), p, p + 16);
  }
  EVP_MD_CTX_free(m);
  // Blocks are 16 bytes long, so the last may overshoot. A 24-byte key takes two rounds, 32 bytes,
  // and is cut back to 24; a 16-byte key takes one round and a length of 0 none.
  out.resize(keyLen);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::byte> key, std::string_view password) {
  std::string upper(name);
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // Returned before key and password are looked at, so neither is checked for this name.
  if (upper == "DUMMY") return std::make_shared<DummyCipher>();
  if (auto a = Aliases().find(upper); a != Aliases().end()) upper = a->second;

  // A key that is given wins and the password is then ignored; the password is used only when the
  // key is empty.
  auto take_key = [&](std::size_t size) {
    return key.empty() ? Kdf(password, size) : std::vector<std::byte>(key.begin(), key.end());
  };
  if (auto e = AeadList().find(upper); e != AeadList().end()) {
    auto k = take_key(e->second.KeySize);
    // A derived key has the right size by construction, so this can fail only for a key passed in.
    // AES-128-GCM, for example, resolves to AEAD_AES_128_GCM and accepts exactly 16 bytes.
    if (k.size() != e->second.KeySize) return Fail(shadowaead::NewKeySizeError(static_cast<int>(e->second.KeySize)));
    BK_TRY(auto c, e->second.New(k));
    // The constructor has already used k above, so it can now be moved into the result.
    return std::make_shared<AeadCipher>(std::move(c), std::move(k));
  }
  if (auto e = StreamList().find(upper); e != StreamList().end()) {
    auto k = take_key(e->second.KeySize);
    if (k.size() != e->second.KeySize)
      return Fail(shadowstream::NewKeySizeError(static_cast<int>(e->second.KeySize)));
    BK_TRY(auto c, e->second.New(k));
    return std::make_shared<StreamCipher>(std::move(c), std::move(k));
  }
  return Fail(ErrCipherNotSupported());
}

}  // namespace bk::transport::shadowsocks::core
