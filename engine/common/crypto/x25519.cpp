/*
 * Wraps OpenSSL's raw-key interface for X25519. Each call builds its own key objects from bytes
 * and frees them on return, so no state is shared between calls; OpenSSL failures come back as
 * nullopt.
 */
#include "engine/common/crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

namespace bk::crypto {
namespace {

// Lets unique_ptr release the key on each early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

std::optional<X25519::PrivateKey> X25519::GeneratePrivateKey() {
  PrivateKey k;
  if (!RandomBytes(k.span())) return std::nullopt;
  return k;
}

std::optional<X25519::PublicKey> X25519::PublicFromPrivate(ByteView priv) {
  if (priv.size() != kKeySize) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return std::nullopt;
  PublicKey pub;
  size_t len = pub.size();
  // OpenSSL takes len as the buffer's capacity and writes back the length produced, so both the
  // status and the final 32 are checked.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<SecretArray<32>> X25519::Agree(ByteView priv, ByteView peer_public) {
  if (priv.size() != kKeySize || peer_public.size() != kKeySize) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!key || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  SecretArray<32> out;
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  // A low-order peer point gives zero whatever the private key is, so such a result would not
  // depend on our secret. The comparison is constant-time because out is secret.
  static const uint8_t kZero[32] = {};
  if (ConstantTimeEqual(out, ByteView(kZero, 32))) return std::nullopt;
  return out;
}

}  // namespace bk::crypto
