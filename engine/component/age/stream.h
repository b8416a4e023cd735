// The age payload: ChaCha20-Poly1305 over 64 KiB chunks with an 11-byte
// counter and a last-chunk flag in the nonce.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/crypto/bytes.h"
#include "engine/common/errors/error.h"

namespace bk::age {

inline constexpr size_t kChunkSize = 64 * 1024;
inline constexpr size_t kPayloadNonceSize = 16;

// The payload key from the file key and the payload nonce.
crypto::SecretArray<32> PayloadKey(crypto::ByteView file_key, crypto::ByteView nonce);

// Appends the encrypted chunks of plaintext to out.
Status EncryptStream(crypto::ByteView key, std::string_view plaintext, std::string& out);
// Decrypts the chunks; every chunk must authenticate, the stream must end
// with exactly one chunk marked last, and nothing may follow it.
Result<std::string> DecryptStream(crypto::ByteView key, std::string_view payload);

}  // namespace bk::age
