/*
 * Masks WebSocket payloads in place and turns a client key into the handshake's accept value.
 * Masking goes from wide steps to narrow ones, and neither function keeps state, so the key
 * returned by one call carries the mask position into the next.
 */
#include "engine/common/net/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace bk::net {

std::uint32_t MaskWebSocket(std::uint32_t key, std::span<std::byte> b) {
  std::byte* p = b.data();
  std::size_t n = b.size();
  if (n >= 8) {
    // The key stands twice in the word because 8 is a multiple of 4: whole words leave the mask
    // position where it was, and key needs no rotation here.
    const std::uint64_t k64 = (std::uint64_t{key} << 32) | key;
    // Little-endian words put key byte 0 on the lowest address.
    while (n >= 64) {
      std::uint64_t w[8];
      std::memcpy(w, p, 64);
      for (auto& x : w) x ^= k64;
      std::memcpy(p, w, 64);
      p += 64;
      n -= 64;
    }
    while (n >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      w ^= k64;
      std::memcpy(p, &w, 8);
      p += 8;
      n -= 8;
    }
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    w ^= key;
    std::memcpy(p, &w, 4);
    p += 4;
    n -= 4;
  }
  for (; n > 0; n--, p++) {
    *p ^= static_cast<std::byte>(key & 0xff);
    // Brings the next key byte to the bottom. Five bytes under 0x44332211 take one 4-byte step and
    // one turn here, which returns 0x11443322.
    key = (key >> 8) | (key << 24);
  }
  return key;
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char in[60] = {};
  std::memcpy(in, key.data(), std::min<std::size_t>(key.size(), 24));
  // The GUID starts at offset 24 however short the key is. 24 + 36 fills the 60 bytes exactly, and
  // the literal's terminator is left out.
  std::memcpy(in + 24, kGuid, 36);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(in, sizeof(in), digest);
  // 20 digest bytes encode to 28 characters, and EVP_EncodeBlock adds a NUL that its returned
  // length does not count.
  char out[32];
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
  return std::string(out, static_cast<std::size_t>(len));
}

}  // namespace bk::net
