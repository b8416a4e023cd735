// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 (RFC 5869) on OpenSSL.
#pragma once

#include <array>

#include "engine/common/crypto/bytes.h"

namespace bk::crypto {

std::array<uint8_t, 32> Sha256(ByteView data);
std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data);

// HKDF-Extract: the pseudo-random key from salt and input keying material.
SecretArray<32> HkdfSha256Extract(ByteView salt, ByteView ikm);
// HKDF-Expand of prk into out (at most 255 * 32 bytes).
bool HkdfSha256Expand(ByteView prk, ByteView info, std::span<uint8_t> out);
// Extract then expand.
bool HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out);

}  // namespace bk::crypto
