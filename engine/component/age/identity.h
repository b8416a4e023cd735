// The two sides of an age recipient stanza: a Recipient wraps the file key
// into stanzas, an Identity unwraps it from them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/common/crypto/bytes.h"
#include "engine/common/errors/error.h"
#include "engine/component/age/format.h"

namespace bk::age {

inline constexpr size_t kFileKeySize = 16;

// An identity found no stanza meant for it ("incorrect identity for
// recipient block"); decryption goes on with the next identity.
const Error& ErrIncorrectIdentity();

class Identity {
 public:
  virtual ~Identity() = default;
  // The file key; ErrIncorrectIdentity when no stanza opens with this
  // identity; any other error (a malformed stanza of this identity's type)
  // ends the decryption.
  virtual Result<crypto::SecretBytes> Unwrap(std::span<const Stanza> stanzas) const = 0;
  // The name of the concrete type, for messages.
  virtual std::string TypeName() const = 0;
};

class Recipient {
 public:
  virtual ~Recipient() = default;
  virtual Result<std::vector<Stanza>> Wrap(crypto::ByteView file_key) const = 0;
  // Recipients of one file must carry the same labels.
  virtual std::vector<std::string> Labels() const { return {}; }
  // The public key text.
  virtual std::string String() const = 0;
};

using IdentityPtr = std::shared_ptr<const Identity>;
using RecipientPtr = std::shared_ptr<const Recipient>;

}  // namespace bk::age
