/*
 * Wraps a file key for a combined ML-KEM-768 and X25519 public key by means of HPKE, and recovers
 * it with the matching secret key. Wrapping yields one stanza: its argument is the encapsulated
 * key, its body the sealed file key. Unwrapping sets up the receiving side from these with the
 * same suite and label. ErrIncorrectIdentity means that a stanza is not for this key and the
 * search may go on; other errors stop it. Keys are read and written as Bech32 text.
 */
#include "engine/component/age/hybrid.h"

#include <cstring>

#include "engine/common/crypto/hpke.h"
#include "engine/component/age/base64.h"
#include "engine/component/age/bech32.h"

namespace bk::age {
namespace {

constexpr std::string_view kStanzaType = "mlkem768x25519";
// Given to HPKE when wrapping and when unwrapping; if the two sides differed, Open() would fail
// and the stanza would look as if meant for another key.
constexpr std::string_view kLabel = "age-encryption.org/mlkem768x25519";
constexpr std::string_view kRecipientHrp = "age1pq";
// The upper-case prefix makes Bech32Encode() write the whole key in upper case. Parsing compares
// the prefix as written, so the same key in lower case is refused.
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-PQ-";

const crypto::HpkeSuite kSuite{crypto::HpkeKem::kMlKem768X25519, crypto::HpkeKdf::kHkdfSha256,
                               crypto::HpkeAead::kChaCha20Poly1305};

}  // namespace

Result<std::shared_ptr<HybridRecipient>> HybridRecipient::Parse(std::string_view text) {
  auto d = Bech32Decode(text);
  if (!d) return Failf("malformed recipient: {}", d.error().Message());
  if (d->hrp != kRecipientHrp) return Failf("malformed recipient: invalid type {:?}", d->hrp);
  // Must come before the memcpy, which reads pk.size() bytes whatever the length of the decoded
  // data.
  if (d->data.size() != crypto::MlKem768X25519::kPublicKeySize) return Fail("malformed recipient: invalid length");
  crypto::MlKem768X25519::PublicKey pk;
  std::memcpy(pk.data(), d->data.data(), pk.size());
  // An encapsulation key with unreduced coefficients is refused up front.
  if (!crypto::MlKem768X25519::Encapsulate(pk)) return Fail("malformed recipient: invalid public key");
  return std::make_shared<HybridRecipient>(pk);
}

std::string HybridRecipient::String() const {
  auto s = Bech32Encode(kRecipientHrp, pk_);
  // The prefix is a valid constant and Bech32Encode() fails only on a bad prefix, so the empty
  // string is a formal fallback.
  return s ? *s : std::string();
}

Result<std::vector<Stanza>> HybridRecipient::Wrap(crypto::ByteView file_key) const {
  auto sender = crypto::HpkeSetupBaseS(kSuite, pk_, crypto::AsBytes(kLabel));
  if (!sender) return Fail(sender.error());
  // Each call sets up its own sender context and seals just once with it.
  BK_TRY(auto ct, sender->ctx.Seal(file_key));
  Stanza s;
  s.type = std::string(kStanzaType);
  s.args.push_back(EncodeRawBase64(sender->enc));
  s.body = std::move(ct);
  return std::vector<Stanza>{std::move(s)};
}

Result<std::shared_ptr<HybridIdentity>> HybridIdentity::Parse(std::string_view text) {
  auto d = Bech32Decode(text);
  if (!d) return Failf("malformed secret key: {}", d.error().Message());
  if (d->hrp != kIdentityHrp) return Failf("malformed secret key: unknown type {:?}", d->hrp);
  auto key = crypto::MlKem768X25519::FromSeed(d->data);
  if (!key) return Fail("malformed secret key: invalid length");
  return std::make_shared<HybridIdentity>(std::move(*key));
}

Result<std::shared_ptr<HybridIdentity>> HybridIdentity::Generate() {
  auto key = crypto::MlKem768X25519::Generate();
  if (!key) return Fail("failed to generate hybrid key");
  return std::make_shared<HybridIdentity>(std::move(*key));
}

// Only the seed is written; Parse() rebuilds the key pair from it through FromSeed().
Result<std::string> HybridIdentity::String() const { return Bech32Encode(kIdentityHrp, key_.seed); }

std::shared_ptr<HybridRecipient> HybridIdentity::Recipient() const {
  return std::make_shared<HybridRecipient>(key_.pk);
}

Result<crypto::SecretBytes> HybridIdentity::UnwrapOne(const Stanza& s) const {
  // The type comes first, so that stanzas of other kinds count as a mismatch. Once it fits, a
  // wrong shape is a hard error.
  if (s.type != kStanzaType) return Fail(ErrIncorrectIdentity());
  if (s.args.size() != 1) return Fail("invalid mlkem768x25519 recipient block");
  auto enc = DecodeRawBase64(s.args[0]);
  if (!enc) return Fail("failed to parse mlkem768x25519 recipient: invalid base64");
  if (enc->size() != crypto::MlKem768X25519::kCiphertextSize) return Fail("invalid mlkem768x25519 recipient block");
  // A sealed body is the file key plus the AEAD tag, so this fixes the size of the key before
  // anything is decrypted.
  if (s.body.size() != kFileKeySize + crypto::Aead::kTagSize) {
    return Fail("invalid mlkem768x25519 recipient block: incorrect file key size");
  }
  auto ctx = crypto::HpkeSetupBaseR(kSuite, *enc, key_.seed, crypto::AsBytes(kLabel));
  if (!ctx) return Fail("invalid mlkem768x25519 recipient: " + ctx.error().Message());
  auto file_key = ctx->Open(s.body);
  // A stanza of this type may belong to another recipient's key, and that shows only when opening
  // fails. It is therefore reported as a mismatch, not as damage.
  if (!file_key) return Fail(ErrIncorrectIdentity());
  return std::move(*file_key);
}

Result<crypto::SecretBytes> HybridIdentity::Unwrap(std::span<const Stanza> stanzas) const {
  for (const auto& s : stanzas) {
    auto r = UnwrapOne(s);
    // Only a mismatch goes on to the next stanza. The first success or hard error is returned at
    // once, so a malformed stanza hides any that follow.
    if (!r && r.error().Is(ErrIncorrectIdentity())) continue;
    return r;
  }
  // Also the result for an empty list of stanzas.
  return Fail(ErrIncorrectIdentity());
}

}  // namespace bk::age
