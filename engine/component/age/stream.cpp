/*
 * Encrypts and decrypts the payload as a run of chunks, each sealed under one key with its own
 * nonce. Both directions start the counter at zero and step it after each chunk, so chunks that
 * are reordered, dropped or repeated fail to open. The flag in the last nonce byte marks the end,
 * which lets the reader tell a complete stream from a cut one. Since the counter restarts on each
 * call, a key must encrypt only one payload.
 */
#include "engine/component/age/stream.h"

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/hkdf.h"

namespace bk::age {
namespace {

constexpr size_t kTag = crypto::Aead::kTagSize;
constexpr size_t kEncChunkSize = kChunkSize + kTag;

struct Nonce {
  // Bytes 0 to 10 are a big-endian chunk counter and byte 11 is the last-chunk flag; IsZero and
  // Increment leave the flag alone.
  uint8_t b[12] = {};
  void SetLast(bool last) { b[11] = last ? 1 : 0; }
  bool IsZero() const {
    for (int i = 0; i < 11; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  }
  bool Increment() {
    // Carries leftwards: if b[10] is 255 it becomes 0 and b[9] goes up by one.
    for (int i = 10; i >= 0; --i) {
      if (++b[i] != 0) return true;
    }
    return false;  // the counter wrapped
  }
  crypto::ByteView View() const { return {b, 12}; }
};

}  // namespace

crypto::SecretArray<32> PayloadKey(crypto::ByteView file_key, crypto::ByteView nonce) {
  crypto::SecretArray<32> key;
  crypto::HkdfSha256(file_key, nonce, crypto::AsBytes("payload"), key.span());
  return key;
}

Status EncryptStream(crypto::ByteView key, std::string_view plaintext, std::string& out) {
  auto aead = crypto::Aead::Create(crypto::Aead::Kind::kChaCha20Poly1305, key);
  if (!aead) return Fail("failed to set up payload cipher");
  Nonce nonce;
  size_t pos = 0;
  // Rounds up: 65536 bytes give one chunk and 65537 give two. Empty plaintext still gets one
  // chunk, just a tag, because the reader needs a chunk marked last.
  size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunkSize - 1) / kChunkSize;
  out.reserve(out.size() + plaintext.size() + chunks * kTag);
  for (size_t i = 0; i < chunks; ++i) {
    size_t n = std::min(kChunkSize, plaintext.size() - pos);
    nonce.SetLast(i + 1 == chunks);
    size_t at = out.size();
    out.resize(at + n + kTag);
    if (!aead->Seal(nonce.View(), crypto::AsBytes(plaintext.substr(pos, n)), {},
                    reinterpret_cast<uint8_t*>(out.data() + at))) {
      return Fail("failed to encrypt payload chunk");
    }
    pos += n;
    if (!nonce.Increment()) return Fail("payload too large");
  }
  return Ok();
}

Result<std::string> DecryptStream(crypto::ByteView key, std::string_view payload) {
  auto aead = crypto::Aead::Create(crypto::Aead::Kind::kChaCha20Poly1305, key);
  if (!aead) return Fail("failed to set up payload cipher");
  std::string out;
  out.reserve(payload.size());
  Nonce nonce;
  size_t pos = 0;
  // Appends the opened chunk to out. The input must hold at least a tag, or the size would
  // underflow; on failure out shrinks back so that a second try writes at the same place.
  auto open = [&](std::string_view in) {
    size_t at = out.size();
    out.resize(at + in.size() - kTag);
    bool ok = aead->Open(nonce.View(), crypto::AsBytes(in), {}, reinterpret_cast<uint8_t*>(out.data() + at));
    if (!ok) out.resize(at);
    return ok;
  };
  while (true) {
    size_t remaining = payload.size() - pos;
    // A payload cannot end without a chunk marked last.
    if (remaining == 0) return Fail("unexpected EOF");
    // Less than a full encrypted chunk can only be the end of the stream, so it is tried with the
    // flag set and no other way.
    if (remaining < kEncChunkSize) {
      if (remaining < kTag) return Fail("failed to decrypt and authenticate payload chunk");
      // Only the first and only chunk may be empty.
      if (!nonce.IsZero() && remaining == kTag) return Fail("last chunk is empty");
      nonce.SetLast(true);
      if (!open(payload.substr(pos))) return Fail("failed to decrypt and authenticate payload chunk");
      return out;
    }
    std::string_view chunk = payload.substr(pos, kEncChunkSize);
    nonce.SetLast(false);
    if (!open(chunk)) {
      // A full-length chunk may be the last one.
      nonce.SetLast(true);
      if (!open(chunk)) return Fail("failed to decrypt and authenticate payload chunk");
      // The chunk opened as the last one, so bytes after it are an error even though it
      // authenticated.
      if (pos + kEncChunkSize != payload.size()) return Fail("trailing data after end of encrypted file");
      return out;
    }
    pos += kEncChunkSize;
    if (!nonce.Increment()) return Fail("payload too large");
  }
}

}  // namespace bk::age
