/*
 * Implements HPKE base mode for a sender and a receiver. Each setup function runs the chosen KEM
 * to get a shared secret, and KeySchedule expands that into a cipher key, a base nonce and an
 * exporter secret held by an HpkeContext. Seal and Open then derive each nonce from a message
 * counter, so the receiver must open messages in the order they were sealed. Labels and suite
 * identifiers go into each derivation, so both sides must agree on suite and info to get the same
 * keys.
 */
#include "engine/common/crypto/hpke.h"

#include <cstring>

#include "engine/common/crypto/hkdf.h"
#include "engine/common/crypto/mlkem768_x25519.h"
#include "engine/common/crypto/x25519.h"

namespace bk::crypto {
namespace {

// Writes the high byte first, as HPKE encodes its integers: 0x0020 becomes 00 20.
void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
void Append(Bytes& b, std::string_view v) { Append(b, AsBytes(v)); }

// Used inside the KEM step, so it names the KEM alone; the key schedule uses the longer
// HpkeSuiteId, which covers all three algorithms.
Bytes KemSuiteId(HpkeKem kem) {
  Bytes s;
  Append(s, "KEM");
  PutU16(s, static_cast<uint16_t>(kem));
  return s;
}

Bytes HpkeSuiteId(const HpkeSuite& suite) {
  Bytes s;
  Append(s, "HPKE");
  PutU16(s, static_cast<uint16_t>(suite.kem));
  PutU16(s, static_cast<uint16_t>(suite.kdf));
  PutU16(s, static_cast<uint16_t>(suite.aead));
  return s;
}

SecretArray<32> LabeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes in;
  Append(in, "HPKE-v1");
  Append(in, suite_id);
  Append(in, label);
  Append(in, ikm);
  auto prk = HkdfSha256Extract(salt, in);
  Wipe(in);
  return prk;
}

bool LabeledExpand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                   std::span<uint8_t> out) {
  // The length is written as a 16-bit prefix, so larger values cannot be encoded. HkdfSha256Expand
  // then applies its own lower limit of 8160 bytes.
  if (out.size() > 0xffff) return false;
  Bytes in;
  PutU16(in, static_cast<uint16_t>(out.size()));
  Append(in, "HPKE-v1");
  Append(in, suite_id);
  Append(in, label);
  Append(in, info);
  return HkdfSha256Expand(prk, in, out);
}

Aead::Kind AeadKind(HpkeAead a) {
  switch (a) {
    case HpkeAead::kAes128Gcm: return Aead::Kind::kAes128Gcm;
    case HpkeAead::kAes256Gcm: return Aead::Kind::kAes256Gcm;
    case HpkeAead::kChaCha20Poly1305: break;
  }
  return Aead::Kind::kChaCha20Poly1305;
}

// DHKEM ExtractAndExpand.
SecretArray<32> DhkemSharedSecret(ByteView dh, ByteView kem_context) {
  Bytes sid = KemSuiteId(HpkeKem::kX25519HkdfSha256);
  auto prk = LabeledExtract(sid, {}, "eae_prk", dh);
  SecretArray<32> ss;
  LabeledExpand(sid, prk, "shared_secret", kem_context, ss.span());
  return ss;
}

}  // namespace

struct HpkeInternal {
  static Result<HpkeContext> KeySchedule(const HpkeSuite& suite, ByteView shared_secret, ByteView info) {
    Bytes sid = HpkeSuiteId(suite);
    // Base mode has no pre-shared key, so its identifier is empty here, as is the input of the
    // "secret" extraction below.
    auto psk_id_hash = LabeledExtract(sid, {}, "psk_id_hash", {});
    auto info_hash = LabeledExtract(sid, {}, "info_hash", info);
    Bytes context;
    // The context is 1 + 32 + 32 = 65 bytes: the mode, then the two hashes. A changed order would
    // give different keys from the peer's.
    context.push_back(0x00);  // mode_base
    Append(context, psk_id_hash);
    Append(context, info_hash);
    // The shared secret takes the salt position here, not that of the input material.
    auto secret = LabeledExtract(sid, shared_secret, "secret", {});
    Aead::Kind kind = AeadKind(suite.aead);
    SecretBytes key(Aead::KeySize(kind)), nonce(Aead::kNonceSize), exp(32);
    if (!LabeledExpand(sid, secret, "key", context, key.span()) ||
        !LabeledExpand(sid, secret, "base_nonce", context, nonce.span()) ||
        !LabeledExpand(sid, secret, "exp", context, exp.span())) {
      return Fail("hpke: key schedule failed");
    }
    // The cipher must be created before key is moved into the context below.
    auto aead = Aead::Create(kind, key);
    if (!aead) return Fail("hpke: cipher setup failed");
    HpkeContext ctx(suite, std::move(*aead));
    ctx.key_ = std::move(key);
    ctx.base_nonce_ = std::move(nonce);
    ctx.exporter_secret_ = std::move(exp);
    return ctx;
  }
};

// XORs the counter, high byte first, into the last 8 of the 12 nonce bytes. For counter 258
// (0x0102) byte 11 is XORed with 02 and byte 10 with 01. It does not advance the counter; Seal and
// Open do that on success.
Bytes HpkeContext::NextNonce() const {
  Bytes n(base_nonce_.data(), base_nonce_.data() + base_nonce_.size());
  for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<Bytes> HpkeContext::Seal(ByteView pt, ByteView aad) {
  // Stopping here keeps the counter from wrapping to 0, which would repeat nonces under the same
  // key.
  if (seq_ == UINT64_MAX) return Fail("hpke: message limit reached");
  Bytes ct = aead_.Seal(NextNonce(), pt, aad);
  // Even an empty plaintext gives a 16-byte tag, so an empty buffer means failure, and the counter
  // then stays put.
  if (ct.empty()) return Fail("hpke: seal failed");
  ++seq_;
  return ct;
}

Result<SecretBytes> HpkeContext::Open(ByteView ct, ByteView aad) {
  if (seq_ == UINT64_MAX) return Fail("hpke: message limit reached");
  auto pt = aead_.Open(NextNonce(), ct, aad);
  // A rejected message leaves the counter alone, so the genuine message for this position can
  // still be opened.
  if (!pt) return Fail("hpke: message authentication failed");
  ++seq_;
  return std::move(*pt);
}

// Depends on the exporter secret, not the message counter, so the same context and length give the
// same bytes at any time.
Result<SecretBytes> HpkeContext::Export(ByteView exporter_context, size_t length) const {
  SecretBytes out(length);
  if (!LabeledExpand(HpkeSuiteId(suite_), exporter_secret_, "sec", exporter_context, out.span())) {
    return Fail("hpke: export length too large");
  }
  return out;
}

// Deterministic: the same input material gives the same private key.
SecretArray<32> HpkeDeriveX25519PrivateKey(ByteView ikm) {
  Bytes sid = KemSuiteId(HpkeKem::kX25519HkdfSha256);
  auto prk = LabeledExtract(sid, {}, "dkp_prk", ikm);
  SecretArray<32> sk;
  LabeledExpand(sid, prk, "sk", {}, sk.span());
  return sk;
}

Result<HpkeSender> HpkeSetupBaseS(const HpkeSuite& suite, ByteView pk_r, ByteView info, ByteView ikm_e) {
  switch (suite.kem) {
    case HpkeKem::kX25519HkdfSha256: {
      if (pk_r.size() != X25519::kKeySize) return Fail("hpke: invalid recipient public key");
      SecretArray<32> sk_e;
      // Without input material the ephemeral key is random; passing some makes the whole setup
      // repeatable, so it must be fresh for each real use.
      if (ikm_e.empty()) {
        if (!RandomBytes(sk_e.span())) return Fail("hpke: random source failed");
      } else {
        sk_e = HpkeDeriveX25519PrivateKey(ikm_e);
      }
      auto pk_e = X25519::PublicFromPrivate(sk_e);
      auto dh = X25519::Agree(sk_e, pk_r);
      if (!pk_e || !dh) return Fail("hpke: invalid recipient public key");
      // The context is the ephemeral key followed by the recipient key, 64 bytes in all.
      // HpkeSetupBaseR rebuilds it in the same order.
      Bytes kem_context(pk_e->begin(), pk_e->end());
      Append(kem_context, pk_r);
      auto ss = DhkemSharedSecret(*dh, kem_context);
      BK_TRY(auto ctx, HpkeInternal::KeySchedule(suite, ss, info));
      return HpkeSender{Bytes(pk_e->begin(), pk_e->end()), std::move(ctx)};
    }
    case HpkeKem::kMlKem768X25519: {
      auto r = MlKem768X25519::Encapsulate(pk_r, ikm_e);
      if (!r) return Fail("hpke: invalid recipient public key");
      // This KEM's shared secret goes straight into the key schedule, without the
      // DhkemSharedSecret step.
      BK_TRY(auto ctx, HpkeInternal::KeySchedule(suite, r->second, info));
      return HpkeSender{Bytes(r->first.begin(), r->first.end()), std::move(ctx)};
    }
  }
  return Fail("hpke: unsupported kem");
}

Result<HpkeContext> HpkeSetupBaseR(const HpkeSuite& suite, ByteView enc, ByteView sk_r, ByteView info) {
  switch (suite.kem) {
    case HpkeKem::kX25519HkdfSha256: {
      if (enc.size() != X25519::kKeySize) return Fail("hpke: invalid encapsulated key");
      // The receiver's public key is recomputed because the KEM context needs it beside the
      // encapsulated key.
      auto pk_r = X25519::PublicFromPrivate(sk_r);
      if (!pk_r) return Fail("hpke: invalid private key");
      auto dh = X25519::Agree(sk_r, enc);
      if (!dh) return Fail("hpke: invalid encapsulated key");
      Bytes kem_context(enc.begin(), enc.end());
      Append(kem_context, *pk_r);
      auto ss = DhkemSharedSecret(*dh, kem_context);
      return HpkeInternal::KeySchedule(suite, ss, info);
    }
    case HpkeKem::kMlKem768X25519: {
      // For this KEM the private key argument is a seed, from which the full key is rebuilt on
      // each call.
      auto sk = MlKem768X25519::FromSeed(sk_r);
      if (!sk) return Fail("hpke: invalid private key");
      auto ss = MlKem768X25519::Decapsulate(*sk, enc);
      if (!ss) return Fail("hpke: invalid encapsulated key");
      return HpkeInternal::KeySchedule(suite, *ss, info);
    }
  }
  return Fail("hpke: unsupported kem");
}

}  // namespace bk::crypto
