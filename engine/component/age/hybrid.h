// Post-quantum hybrid recipients ("age1pq1...") and identities
// ("AGE-SECRET-KEY-PQ-1..."): the file key is sealed with HPKE over the
// ML-KEM-768 + X25519 KEM.
#pragma once

#include "engine/common/crypto/mlkem768_x25519.h"
#include "engine/component/age/identity.h"

namespace bk::age {

class HybridRecipient : public Recipient {
 public:
  static Result<std::shared_ptr<HybridRecipient>> Parse(std::string_view text);
  explicit HybridRecipient(const crypto::MlKem768X25519::PublicKey& pk) : pk_(pk) {}

  Result<std::vector<Stanza>> Wrap(crypto::ByteView file_key) const override;
  std::vector<std::string> Labels() const override { return {"postquantum"}; }
  std::string String() const override;

 private:
  crypto::MlKem768X25519::PublicKey pk_;
};

class HybridIdentity : public Identity {
 public:
  static Result<std::shared_ptr<HybridIdentity>> Parse(std::string_view text);
  static Result<std::shared_ptr<HybridIdentity>> Generate();

  Result<crypto::SecretBytes> Unwrap(std::span<const Stanza> stanzas) const override;
  std::string TypeName() const override { return "HybridIdentity"; }
  // The secret key text; handle it as a secret.
  Result<std::string> String() const;
  std::shared_ptr<HybridRecipient> Recipient() const;

  explicit HybridIdentity(crypto::MlKem768X25519::PrivateKey key) : key_(std::move(key)) {}

 private:
  Result<crypto::SecretBytes> UnwrapOne(const Stanza& s) const;

  crypto::MlKem768X25519::PrivateKey key_;
};

}  // namespace bk::age
