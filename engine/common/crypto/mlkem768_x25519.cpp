/*
 * Combines ML-KEM-768 and X25519 into one KEM whose keys and ciphertexts are plain concatenations,
 * ML-KEM part first. FromSeed expands a seed into both key pairs; Encapsulate and Decapsulate each
 * run both components and pass the two secrets through Combine, which must see identical inputs on
 * both sides.
 */
#include "engine/common/crypto/mlkem768_x25519.h"

#include <cstring>

#include "engine/common/crypto/keccak.h"

namespace bk::crypto {
namespace {

constexpr uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\.//^\"

// The order of the updates is part of the scheme: both secrets, the X25519 ciphertext and public
// key, then the label. Reordering them gives a secret that peers cannot reproduce.
MlKem768X25519::SharedSecret Combine(ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x) {
  Sha3_256 h;
  h.Update(ss_m);
  h.Update(ss_x);
  h.Update(ct_x);
  h.Update(pk_x);
  h.Update(kLabel);
  auto d = h.Final();
  MlKem768X25519::SharedSecret out;
  std::memcpy(out.data(), d.data(), d.size());
  // The digest is the shared secret itself, so the local copy is wiped once it is in out.
  Wipe(d.data(), d.size());
  return out;
}

}  // namespace

std::optional<MlKem768X25519::PrivateKey> MlKem768X25519::FromSeed(ByteView seed) {
  if (seed.size() != kSeedSize) return std::nullopt;
  PrivateKey k;
  std::memcpy(k.seed.data(), seed.data(), kSeedSize);
  // Bytes 0-31 become d, 32-63 become z and 64-95 the X25519 scalar.
  SecretArray<96> expanded;
  Shake256 x;
  x.Absorb(seed);
  x.Squeeze(expanded.span());
  auto kp = MlKem768::KeyGen(ByteView(expanded.data(), 32), ByteView(expanded.data() + 32, 32));
  k.dk_m = kp.dk;
  std::memcpy(k.sk_x.data(), expanded.data() + 64, 32);
  auto pk_x = X25519::PublicFromPrivate(k.sk_x);
  if (!pk_x) return std::nullopt;
  std::memcpy(k.pk.data(), kp.ek.data(), kp.ek.size());
  std::memcpy(k.pk.data() + kp.ek.size(), pk_x->data(), 32);
  return k;
}

std::optional<MlKem768X25519::PrivateKey> MlKem768X25519::Generate() {
  SecretArray<kSeedSize> seed;
  if (!RandomBytes(seed.span())) return std::nullopt;
  return FromSeed(seed);
}

std::optional<std::pair<MlKem768X25519::Ciphertext, MlKem768X25519::SharedSecret>> MlKem768X25519::Encapsulate(
    ByteView pk, ByteView eseed) {
  if (pk.size() != kPublicKeySize) return std::nullopt;
  SecretArray<kEncapsulationSeedSize> seed;
  if (eseed.empty()) {
    if (!RandomBytes(seed.span())) return std::nullopt;
  } else if (eseed.size() == kEncapsulationSeedSize) {
    std::memcpy(seed.data(), eseed.data(), eseed.size());
  } else {
    return std::nullopt;
  }
  ByteView pk_m = pk.first(MlKem768::kEncapsulationKeySize);
  ByteView pk_x = pk.subspan(MlKem768::kEncapsulationKeySize);
  // The first 32 seed bytes are the ML-KEM randomness m, the last 32 the ephemeral scalar.
  ByteView ek_x(seed.data() + 32, 32);
  auto ct_x = X25519::PublicFromPrivate(ek_x);
  auto ss_x = X25519::Agree(ek_x, pk_x);
  auto m = MlKem768::Encapsulate(pk_m, ByteView(seed.data(), 32));
  if (!ct_x || !ss_x || !m) return std::nullopt;
  std::pair<Ciphertext, SharedSecret> out;
  std::memcpy(out.first.data(), m->first.data(), m->first.size());
  std::memcpy(out.first.data() + m->first.size(), ct_x->data(), 32);
  out.second = Combine(m->second, *ss_x, *ct_x, pk_x);
  return out;
}

std::optional<MlKem768X25519::SharedSecret> MlKem768X25519::Decapsulate(const PrivateKey& sk, ByteView ct) {
  if (ct.size() != kCiphertextSize) return std::nullopt;
  ByteView ct_m = ct.first(MlKem768::kCiphertextSize);
  ByteView ct_x = ct.subspan(MlKem768::kCiphertextSize);
  // Taken from the stored public key, so it equals the pk_x that the encapsulating side hashed.
  ByteView pk_x = ByteView(sk.pk).subspan(MlKem768::kEncapsulationKeySize);
  auto ss_m = MlKem768::Decapsulate(sk.dk_m, ct_m);
  auto ss_x = X25519::Agree(sk.sk_x, ct_x);
  if (!ss_m || !ss_x) return std::nullopt;
  return Combine(*ss_m, *ss_x, ct_x, pk_x);
}

}  // namespace bk::crypto
