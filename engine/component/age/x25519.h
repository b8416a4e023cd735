// X25519 recipients ("age1...") and identities ("AGE-SECRET-KEY-1...").
#pragma once

#include "engine/common/crypto/x25519.h"
#include "engine/component/age/identity.h"

namespace bk::age {

// Holds just a public key. Wrap yields a single stanza and makes a new ephemeral key each time, so
// wrapping the same file key twice gives different stanzas.
class X25519Recipient : public Recipient {
 public:
  static Result<std::shared_ptr<X25519Recipient>> Parse(std::string_view text);
  explicit X25519Recipient(const crypto::X25519::PublicKey& pk) : pk_(pk) {}

  Result<std::vector<Stanza>> Wrap(crypto::ByteView file_key) const override;
  std::string String() const override;

 private:
  crypto::X25519::PublicKey pk_;
};

class X25519Identity : public Identity {
 public:
  static Result<std::shared_ptr<X25519Identity>> Parse(std::string_view text);
  static Result<std::shared_ptr<X25519Identity>> Generate();

  Result<crypto::SecretBytes> Unwrap(std::span<const Stanza> stanzas) const override;
  std::string TypeName() const override { return "X25519Identity"; }
  // The secret key text; handle it as a secret.
  Result<std::string> String() const;
  std::shared_ptr<X25519Recipient> Recipient() const;

  // The pair is not checked here: pk must be the public key of sk, as Parse and Generate ensure,
  // or Unwrap would derive wrong wrapping keys.
  X25519Identity(const crypto::X25519::PrivateKey& sk, const crypto::X25519::PublicKey& pk) : sk_(sk), pk_(pk) {}

 private:
  Result<crypto::SecretBytes> UnwrapOne(const Stanza& s) const;

  crypto::X25519::PrivateKey sk_;
  // Kept beside the private key because it is part of the wrapping key's salt and is what
  // Recipient hands out.
  crypto::X25519::PublicKey pk_;
};

}  // namespace bk::age
