/*
 * Makes ephemeral key pairs for P-256, P-384, X25519 and the X25519/ML-KEM-768 hybrid, and turns a
 * peer's share into the shared secret. Generate checks the group, makes the key pair and picks the
 * class; the constructors fill public_, and Agree checks the length of the peer's share before it
 * derives anything. RespondToShare plays the other side: for the hybrid it encapsulates to the
 * client's ML-KEM key, so its reply carries a ciphertext and not a public key. Both sides put the
 * ML-KEM part first, in shares and secrets, and have to keep that order to agree.
 */
#include "engine/transport/tls/key_share.h"

#include "engine/common/crypto/mlkem768.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>

namespace bk::tls {

// A GREASE value has two equal bytes with low nibble a: 0x1a1a passes both tests, while 0x1a2a
// passes the mask but fails the byte comparison.
bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

bool GroupSupported(uint16_t g) {
  return g == kGroupP256 || g == kGroupP384 || g == kGroupX25519 || g == kGroupX25519MLKEM768;
}

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// For the hybrid group this makes just the X25519 half; Generate adds the ML-KEM pair. An id that
// is neither P-256 nor one of the X25519 groups ends up as P-384, so GroupSupported has to be
// checked first.
PkeyPtr Keygen(uint16_t group) {
  EVP_PKEY* k = nullptr;
  if (group == kGroupX25519 || group == kGroupX25519MLKEM768)
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  else
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group == kGroupP256 ? "P-256" : "P-384");
  return PkeyPtr(k, EVP_PKEY_free);
}

Bytes EncodedPublic(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  // OpenSSL allocates the encoding, so it is copied out and then freed with OPENSSL_free.
  size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

Result<SecretBytes> Derive(EVP_PKEY* own, ByteView peerPub) {
  PkeyPtr peer(EVP_PKEY_new(), EVP_PKEY_free);
  // An EC key needs its curve before a point can be decoded, so the parameters are copied from our
  // own key first. Setting the encoded key then fails for bytes that are no point on that curve.
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), own) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), peerPub.data(), peerPub.size()) != 1)
    return Fail("tls: invalid server key share");
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
  // The derive call with a null buffer just reports the size, which the buffer for the second call
  // needs.
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return Fail("tls: invalid server key share");
  SecretBytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return Fail("tls: invalid server key share");
  // An all-zero X25519 result means a low-order point.
  bool zero = true;
  for (size_t i = 0; i < n; ++i) zero = zero && out.data()[i] == 0;
  if (zero) return Fail("tls: invalid server key share");
  return out;
}

class EvpShare : public KeyShare {
 public:
  EvpShare(uint16_t g, PkeyPtr k) : KeyShare(g), key_(std::move(k)) { public_ = EncodedPublic(key_.get()); }
  Result<SecretBytes> Agree(ByteView s) const override {
    // X25519 shares are exactly 32 bytes, EC points uncompressed.
    size_t want = group_ == kGroupX25519 ? 32 : group_ == kGroupP256 ? 65 : 97;
    // An uncompressed P-256 point is 1 + 2 * 32 = 65 bytes, a P-384 point 1 + 2 * 48 = 97. A
    // compressed P-256 point of 33 bytes is refused here, before OpenSSL sees it.
    if (s.size() != want) return Fail("tls: invalid server key share");
    return Derive(key_.get(), s);
  }
  Result<SecretBytes> AgreeX25519(ByteView peer) const override {
    // For the EC groups the base class supplies the error.
    if (group_ != kGroupX25519) return KeyShare::AgreeX25519(peer);
    if (peer.size() != 32) return Fail("tls: invalid X25519 public key");
    return Derive(key_.get(), peer);
  }

 private:
  PkeyPtr key_;
};

// ML-KEM-768 encapsulation key followed by the X25519 share; the secret is
// the ML-KEM key followed by the X25519 secret.
class HybridShare : public KeyShare {
 public:
  HybridShare(PkeyPtr x, crypto::MlKem768::KeyPair kp) : KeyShare(kGroupX25519MLKEM768), x_(std::move(x)), kem_(std::move(kp)) {
    public_.assign(kem_.ek.begin(), kem_.ek.end());
    Bytes xp = EncodedPublic(x_.get());
    public_.insert(public_.end(), xp.begin(), xp.end());
  }
  Result<SecretBytes> Agree(ByteView s) const override {
    // The server's half is a ciphertext, so the expected length differs from that of our own
    // share: 1088 + 32 = 1120 bytes against 1184 + 32 = 1216.
    if (s.size() != crypto::MlKem768::kCiphertextSize + 32) return Fail("tls: invalid server key share");
    auto k = crypto::MlKem768::Decapsulate(kem_.dk, s.first(crypto::MlKem768::kCiphertextSize));
    if (!k) return Fail("tls: invalid server key share");
    BK_TRY(auto x, Derive(x_.get(), s.subspan(crypto::MlKem768::kCiphertextSize)));
    SecretBytes out(k->size() + x.size());
    std::copy(k->data(), k->data() + k->size(), out.data());
    std::copy(x.data(), x.data() + x.size(), out.data() + k->size());
    return out;
  }
  Result<SecretBytes> AgreeX25519(ByteView peer) const override {
    if (peer.size() != 32) return Fail("tls: invalid X25519 public key");
    return Derive(x_.get(), peer);
  }

 private:
  PkeyPtr x_;
  crypto::MlKem768::KeyPair kem_;
};

}  // namespace

Result<KeySharePtr> KeyShare::Generate(uint16_t group) {
  if (!GroupSupported(group)) return Fail(fmt::format("tls: unsupported group {}", group));
  auto k = Keygen(group);
  if (!k) return Fail("tls: key generation failed");
  if (group != kGroupX25519MLKEM768) return KeySharePtr(std::make_shared<EvpShare>(group, std::move(k)));
  // The two random seeds of ML-KEM key generation; the other groups have returned by now and draw
  // none.
  crypto::SecretArray<32> d, z;
  if (!crypto::RandomBytes(d.span()) || !crypto::RandomBytes(z.span())) return Fail("tls: random source failed");
  return KeySharePtr(std::make_shared<HybridShare>(std::move(k), crypto::MlKem768::KeyGen(d, z)));
}

}  // namespace bk::tls

namespace bk::tls {

Result<std::pair<Bytes, SecretBytes>> RespondToShare(uint16_t group, ByteView clientShare) {
  if (group != kGroupX25519MLKEM768) {
    // In the plain groups both sides do the same work, so a fresh KeyShare serves as the server's.
    BK_TRY(auto own, KeyShare::Generate(group));
    BK_TRY(auto secret, own->Agree(clientShare));
    return std::pair{own->Public(), std::move(secret)};
  }
  constexpr size_t kEk = crypto::MlKem768::kEncapsulationKeySize;
  if (clientShare.size() != kEk + 32) return Fail("tls: invalid client key share");
  auto enc = crypto::MlKem768::Encapsulate(clientShare.first(kEk));
  if (!enc) return Fail("tls: invalid client key share");
  // A fresh X25519 share handles the last 32 bytes, so its Agree also rejects an all-zero result.
  BK_TRY(auto x, KeyShare::Generate(kGroupX25519));
  BK_TRY(auto xs, x->Agree(clientShare.subspan(kEk)));
  Bytes pub(enc->first.begin(), enc->first.end());
  pub.insert(pub.end(), x->Public().begin(), x->Public().end());
  // Same order as in HybridShare::Agree; with the halves swapped, client and server would hold
  // different secrets.
  SecretBytes secret(enc->second.size() + xs.size());
  std::copy(enc->second.data(), enc->second.data() + enc->second.size(), secret.data());
  std::copy(xs.data(), xs.data() + xs.size(), secret.data() + enc->second.size());
  return std::pair{std::move(pub), std::move(secret)};
}

}  // namespace bk::tls
