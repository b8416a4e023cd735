/*
 * Wraps and unwraps the file key with X25519 and ChaCha20-Poly1305, and converts both kinds of key
 * to and from Bech32 text. Wrap makes an ephemeral key pair, agrees on a secret with the
 * recipient's public key and sends the ephemeral public share as the stanza's argument. UnwrapOne
 * repeats the agreement from the private key and that share, and both sides pass through
 * WrappingKey, so its inputs must stay the same for the two to meet. Unwrap runs UnwrapOne over
 * the stanzas until one opens or fails for good.
 */
#include "engine/component/age/x25519.h"

#include <cstring>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/hkdf.h"
#include "engine/component/age/base64.h"
#include "engine/component/age/bech32.h"

namespace bk::age {
namespace {

constexpr std::string_view kLabel = "age-encryption.org/v1/X25519";
constexpr std::string_view kStanzaType = "X25519";
// A fixed nonce is enough here because Wrap derives a new key from a new ephemeral pair on each
// call; reusing a wrapping key would break that.
constexpr uint8_t kZeroNonce[12] = {};

crypto::SecretArray<32> WrappingKey(crypto::ByteView shared, crypto::ByteView share, crypto::ByteView pk) {
  // The salt is the ephemeral share followed by the recipient's public key, which ties the key to
  // both. Swapping the order would make existing files impossible to open.
  crypto::Bytes salt(share.begin(), share.end());
  salt.insert(salt.end(), pk.begin(), pk.end());
  crypto::SecretArray<32> key;
  crypto::HkdfSha256(shared, salt, crypto::AsBytes(kLabel), key.span());
  return key;
}

}  // namespace

// One shared object, built on first use. UnwrapOne returns it and Unwrap tests for it to tell a
// stanza meant for someone else from a broken one.
const Error& ErrIncorrectIdentity() {
  static const Error e("incorrect identity for recipient block");
  return e;
}

Result<std::shared_ptr<X25519Recipient>> X25519Recipient::Parse(std::string_view text) {
  auto d = Bech32Decode(text);
  if (!d) return Failf("malformed recipient {:?}: {}", text, d.error().Message());
  if (d->hrp != "age") return Failf("malformed recipient {:?}: invalid type {:?}", text, d->hrp);
  // Checked before the copy below, which reads a full key's worth of bytes from the decoded data.
  if (d->data.size() != crypto::X25519::kKeySize) return Failf("malformed recipient {:?}: invalid length", text);
  crypto::X25519::PublicKey pk;
  std::memcpy(pk.data(), d->data.data(), pk.size());
  return std::make_shared<X25519Recipient>(pk);
}

std::string X25519Recipient::String() const {
  auto s = Bech32Encode("age", pk_);
  // An encoding failure becomes an empty string, since this signature cannot carry an error.
  return s ? *s : std::string();
}

Result<std::vector<Stanza>> X25519Recipient::Wrap(crypto::ByteView file_key) const {
  auto eph = crypto::X25519::GeneratePrivateKey();
  if (!eph) return Fail("failed to generate ephemeral key");
  auto share = crypto::X25519::PublicFromPrivate(*eph);
  auto shared = crypto::X25519::Agree(*eph, pk_);
  if (!share || !shared) return Fail("invalid X25519 recipient");
  auto key = WrappingKey(*shared, *share, pk_);
  auto aead = crypto::Aead::Create(crypto::Aead::Kind::kChaCha20Poly1305, key);
  if (!aead) return Fail("failed to set up wrapping cipher");
  Stanza s;
  s.type = std::string(kStanzaType);
  s.args.push_back(EncodeRawBase64(*share));
  s.body = aead->Seal(kZeroNonce, file_key);
  return std::vector<Stanza>{std::move(s)};
}

Result<std::shared_ptr<X25519Identity>> X25519Identity::Parse(std::string_view text) {
  auto d = Bech32Decode(text);
  if (!d) return Failf("malformed secret key: {}", d.error().Message());
  // The prefix ends in a dash because the "1" that follows it in the key text is the Bech32
  // separator. The comparison is in upper case.
  if (d->hrp != "AGE-SECRET-KEY-") return Failf("malformed secret key: unknown type {:?}", d->hrp);
  if (d->data.size() != crypto::X25519::kKeySize) return Fail("malformed secret key: invalid length");
  crypto::X25519::PrivateKey sk;
  std::memcpy(sk.data(), d->data.data(), sk.size());
  // The public key is not in the text, so it is derived here and kept; UnwrapOne needs it for the
  // salt.
  auto pk = crypto::X25519::PublicFromPrivate(sk);
  if (!pk) return Fail("malformed secret key: invalid X25519 scalar");
  return std::make_shared<X25519Identity>(sk, *pk);
}

Result<std::shared_ptr<X25519Identity>> X25519Identity::Generate() {
  auto sk = crypto::X25519::GeneratePrivateKey();
  if (!sk) return Fail("failed to generate X25519 key");
  auto pk = crypto::X25519::PublicFromPrivate(*sk);
  if (!pk) return Fail("failed to generate X25519 key");
  return std::make_shared<X25519Identity>(*sk, *pk);
}

Result<std::string> X25519Identity::String() const { return Bech32Encode("AGE-SECRET-KEY-", sk_); }

std::shared_ptr<X25519Recipient> X25519Identity::Recipient() const {
  return std::make_shared<X25519Recipient>(pk_);
}

Result<crypto::SecretBytes> X25519Identity::UnwrapOne(const Stanza& s) const {
  // A stanza of another type is a non-match, not an error, so Unwrap moves on to the next one.
  if (s.type != kStanzaType) return Fail(ErrIncorrectIdentity());
  if (s.args.size() != 1) return Fail("invalid X25519 recipient block");
  auto share = DecodeRawBase64(s.args[0]);
  if (!share) return Fail("failed to parse X25519 recipient: invalid base64");
  if (share->size() != crypto::X25519::kKeySize) return Fail("invalid X25519 recipient block");
  auto shared = crypto::X25519::Agree(sk_, *share);
  if (!shared) return Fail("invalid X25519 recipient: low order point");
  // The body must be exactly the 16-byte file key plus the 16-byte tag, 32 bytes in all; any other
  // size ends the unwrap before decryption is tried.
  if (s.body.size() != kFileKeySize + crypto::Aead::kTagSize) {
    return Fail("invalid X25519 recipient block: incorrect file key size");
  }
  auto key = WrappingKey(*shared, *share, pk_);
  auto aead = crypto::Aead::Create(crypto::Aead::Kind::kChaCha20Poly1305, key);
  if (!aead) return Fail("failed to set up wrapping cipher");
  auto file_key = aead->Open(kZeroNonce, s.body);
  // A tag failure usually means the stanza was wrapped for another X25519 key, so it also counts
  // as a non-match.
  if (!file_key) return Fail(ErrIncorrectIdentity());
  return std::move(*file_key);
}

Result<crypto::SecretBytes> X25519Identity::Unwrap(std::span<const Stanza> stanzas) const {
  for (const auto& s : stanzas) {
    auto r = UnwrapOne(s);
    // Only a non-match continues. Success or a malformed X25519 stanza returns at once, so later
    // stanzas are not tried; an empty span falls through to the non-match error.
    if (!r && r.error().Is(ErrIncorrectIdentity())) continue;
    return r;
  }
  return Fail(ErrIncorrectIdentity());
}

}  // namespace bk::age
