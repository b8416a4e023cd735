/*
 * Turns the text options of an outbound entry into the values a handshake uses. Both Parse methods
 * return an empty optional when the feature is off and an error when it is on but malformed, so a
 * caller has to tell the two apart. The two base64 decoders share one routine that varies by
 * alphabet and padding rule, and its errors carry the offset of the bad input.
 */
#include "engine/transport/tls/options.h"

#include <openssl/evp.h>

namespace bk::tls {

namespace {

// Gives -1 for a character outside the chosen alphabet, '=' and line breaks included, which Decode
// turns into an error.
int Sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes s; with padding the length is a multiple of four and '=' may end
// it, without padding no '=' may appear and a lone final character is bad.
Result<std::vector<uint8_t>> Decode(std::string_view s, bool url, bool padded) {
  std::vector<uint8_t> out;
  size_t end = s.size();
  if (padded) {
    // Points at the start of the incomplete last group: 7 characters give 7 / 4 * 4 = 4.
    if (s.size() % 4 != 0) return Fail(fmt::format("illegal base64 data at input byte {}", s.size() / 4 * 4));
    while (end > 0 && s.size() - end < 2 && s[end - 1] == '=') --end;
  } else if (s.size() % 4 == 1) {
    return Fail(fmt::format("illegal base64 data at input byte {}", s.size() - 1));
  }
  // Six bits enter per character and a byte leaves once eight are there. "AAE" brings 18 bits:
  // bytes 0 and 1 leave, and the last 2 bits are dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = Sextet(s[i], url);
    if (v < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeStdBase64(std::string_view s) { return Decode(s, false, true); }
Result<std::vector<uint8_t>> DecodeRawUrlBase64(std::string_view s) { return Decode(s, true, false); }

Result<std::optional<RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<RealityConfig>{};
  auto key = DecodeRawUrlBase64(PublicKey);
  // 32 bytes take 43 characters without padding, as 43 * 6 = 258 bits.
  if (!key || key->size() != 32) return Fail("invalid REALITY public key");
  // Built to see whether OpenSSL accepts the bytes, then freed; the config keeps the raw bytes.
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key->data(), key->size());
  if (!pk) return Fail(Error::Wrap("fail to create REALITY public key", Error("crypto/ecdh: invalid public key")));
  EVP_PKEY_free(pk);
  RealityConfig cfg;
  std::copy(key->begin(), key->end(), cfg.PublicKey.begin());
  // Keeps the loop's writes inside the array. 18 digits give 9 > 8 and fail here; 17 give 8, pass,
  // and fail as odd below.
  if (ShortID.size() / 2 > cfg.ShortID.size()) return Fail("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return Fail("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    int hi = HexDigit(ShortID[i]), lo = HexDigit(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid REALITY short ID");
    cfg.ShortID[i / 2] = uint8_t(hi << 4 | lo);
  }
  cfg.SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return std::optional<RealityConfig>(cfg);
}

Result<std::optional<EchConfigSource>> ECHOptions::Parse() const {
  if (!Enable) return std::optional<EchConfigSource>{};
  EchConfigSource src;
  src.QueryServerName = QueryServerName;
  if (!Config.empty()) {
    auto list = DecodeStdBase64(Config);
    if (!list) return Fail(fmt::format("base64 decode ech config string failed: {}", list.error().Message()));
    src.Fixed = std::move(*list);
  }
  return std::optional<EchConfigSource>(std::move(src));
}

}  // namespace bk::tls
