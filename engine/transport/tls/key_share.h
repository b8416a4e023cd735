// Ephemeral key-exchange shares for the groups the client offers.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/transport/tls/key_schedule.h"

#include <memory>

namespace bk::tls {

inline constexpr uint16_t kGroupP256 = 23;
inline constexpr uint16_t kGroupP384 = 24;
inline constexpr uint16_t kGroupX25519 = 29;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11EC;

bool IsGrease(uint16_t v);

class KeyShare {
 public:
  static Result<std::shared_ptr<KeyShare>> Generate(uint16_t group);
  virtual ~KeyShare() = default;
  uint16_t Group() const { return group_; }
  const Bytes& Public() const { return public_; }
  // The shared secret from the server's share.
  virtual Result<SecretBytes> Agree(ByteView serverShare) const = 0;
  // X25519 with this share's X25519 key (the plain share or the hybrid's
  // half) and any 32-byte public key.
  virtual Result<SecretBytes> AgreeX25519(ByteView) const { return Fail("tls: no X25519 key in this share"); }

 protected:
  explicit KeyShare(uint16_t g) : group_(g) {}
  uint16_t group_;
  Bytes public_;
};
using KeySharePtr = std::shared_ptr<KeyShare>;

bool GroupSupported(uint16_t group);

}  // namespace bk::tls

namespace bk::tls {

// The server's side of a key exchange: its share for the client's share
// and the shared secret.
Result<std::pair<Bytes, SecretBytes>> RespondToShare(uint16_t group, ByteView clientShare);

}  // namespace bk::tls
