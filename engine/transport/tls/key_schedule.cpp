/*
 * Derives the TLS 1.3 secrets and keys from HKDF built on OpenSSL's HMAC and digest calls.
 * Transcript keeps the running handshake hash, and callers pass its snapshots to KeySchedule. The
 * schedule is a chain in which each stage salts the next: the constructor makes the early secret,
 * SetHandshake needs it, and SetApplication needs the handshake secret. Export works only after
 * SetApplication.
 */
#include "engine/transport/tls/key_schedule.h"

#include <openssl/hmac.h>

#include <stdexcept>

namespace bk::tls {

std::optional<SuiteInfo> LookupSuite(uint16_t id) {
  switch (id) {
    case kAes128GcmSha256: return SuiteInfo{id, EVP_sha256(), 32, crypto::Aead::Kind::kAes128Gcm, 16};
    case kAes256GcmSha384: return SuiteInfo{id, EVP_sha384(), 48, crypto::Aead::Kind::kAes256Gcm, 32};
    case kChaCha20Poly1305Sha256:
      return SuiteInfo{id, EVP_sha256(), 32, crypto::Aead::Kind::kChaCha20Poly1305, 32};
    default: return std::nullopt;
  }
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // An empty view may hold a null pointer, so HMAC gets a valid address with length zero instead.
  static const uint8_t kEmpty = 0;
  HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  // Declared outside the if because salt becomes a view of it and is still read by the Hmac call.
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(static_cast<size_t>(EVP_MD_get_size(md)), 0);
    salt = zeros;
  }
  return Hmac(md, salt, ikm);
}

// Each block hashes the previous block, info and a counter from 1. 48 bytes with SHA-256 take two
// rounds, 64 bytes cut to 48. The counter is one byte, so len must not exceed 255 hash lengths.
Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes in(t);
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// Encodes the length in two bytes, then label and context with a one-byte length each, so neither
// may pass 255 bytes. For "key" and 16 bytes, info is 00 10, 09, "tls13 key", 00.
Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t len) {
  Bytes info;
  info.push_back(static_cast<uint8_t>(len >> 8));
  info.push_back(static_cast<uint8_t>(len));
  std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(md, secret, info, len);
}

Transcript::Transcript(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw std::bad_alloc();
}

void Transcript::Reset() { EVP_DigestInit_ex(ctx_.get(), md_, nullptr); }

void Transcript::Add(ByteView msg) { EVP_DigestUpdate(ctx_.get(), msg.data(), msg.size()); }

// Finalizing ends a digest context, so a copy is finalized and Add can go on with the original.
Bytes Transcript::Current() const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy.get(), out.data(), &n);
  out.resize(n);
  return out;
}

// No pre-shared key enters here: zeros stand in as input, and the empty salt also becomes zeros in
// HkdfExtract.
KeySchedule::KeySchedule(const SuiteInfo& s) : suite_(s) {
  Bytes zeros(s.hashLen, 0);
  early_ = HkdfExtract(s.md, {}, zeros);
}

namespace {
Bytes DeriveSecret(const SuiteInfo& s, ByteView secret, std::string_view label, ByteView hash) {
  return HkdfExpandLabel(s.md, secret, label, hash, s.hashLen);
}
}  // namespace

void KeySchedule::SetHandshake(ByteView shared, ByteView helloHash) {
  Bytes emptyHash = Digest(suite_.md, {});
  hs_ = HkdfExtract(suite_.md, DeriveSecret(suite_, early_, "derived", emptyHash), shared);
  cHs_ = DeriveSecret(suite_, hs_, "c hs traffic", helloHash);
  sHs_ = DeriveSecret(suite_, hs_, "s hs traffic", helloHash);
}

// Call after SetHandshake, since the salt comes from hs_. No new key material joins at this stage,
// hence the zeros.
void KeySchedule::SetApplication(ByteView serverFinishedHash) {
  Bytes emptyHash = Digest(suite_.md, {});
  Bytes zeros(suite_.hashLen, 0);
  master_ = HkdfExtract(suite_.md, DeriveSecret(suite_, hs_, "derived", emptyHash), zeros);
  cAp_ = DeriveSecret(suite_, master_, "c ap traffic", serverFinishedHash);
  sAp_ = DeriveSecret(suite_, master_, "s ap traffic", serverFinishedHash);
  exp_ = DeriveSecret(suite_, master_, "exp master", serverFinishedHash);
}

TrafficKeys KeySchedule::KeysFor(ByteView secret) const {
  TrafficKeys k;
  k.key = SecretBytes(HkdfExpandLabel(suite_.md, secret, "key", {}, suite_.keyLen));
  // The nonce is 12 bytes for all three suites; only the key length varies.
  k.iv = SecretBytes(HkdfExpandLabel(suite_.md, secret, "iv", {}, 12));
  return k;
}

Bytes KeySchedule::FinishedMac(ByteView baseSecret, ByteView transcriptHash) const {
  Bytes fk = HkdfExpandLabel(suite_.md, baseSecret, "finished", {}, suite_.hashLen);
  Bytes mac = Hmac(suite_.md, fk, transcriptHash);
  crypto::Wipe(fk);
  return mac;
}

// Returns the next secret and leaves the stored ones as they are, so the caller must keep the
// result for the following update.
Bytes KeySchedule::NextSecret(ByteView secret) const {
  return HkdfExpandLabel(suite_.md, secret, "traffic upd", {}, suite_.hashLen);
}

Bytes KeySchedule::Export(std::string_view label, ByteView context, size_t len) const {
  Bytes emptyHash = Digest(suite_.md, {});
  Bytes s = DeriveSecret(suite_, exp_, label, emptyHash);
  // The context is hashed even when empty, so leaving it out and passing an empty one give the
  // same output.
  Bytes out = HkdfExpandLabel(suite_.md, s, "exporter", Digest(suite_.md, context), len);
  crypto::Wipe(s);
  return out;
}

}  // namespace bk::tls
