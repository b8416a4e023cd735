// The ECH hello pair inside the library: the client seals its inner hello
// into an outer one, the server opens it, and both compute the acceptance
// signal in the ServerHello random.
#pragma once

#include "engine/transport/tls/client_hello.h"
#include "engine/transport/tls/ech.h"

#include <openssl/evp.h>

namespace bk::tls::ech {

inline constexpr uint8_t kOuter = 0, kInner = 1;

struct Offer {
  Bytes innerMsg;           // the inner hello as the server rebuilds it
  Bytes outerMsg;           // what goes on the wire
  ClientHelloState outer;   // for a rejected offer
  std::string publicName;
};

// inner becomes the inner hello (marker extension, no BoringSSL padding);
// the outer copy carries the public name and the sealed inner hello.
Result<Offer> MakeOffer(ByteView list, ClientHelloState& inner);

// The inner hello of chMsg when one of keys opens it, nullopt otherwise.
std::optional<Bytes> OpenOffer(ByteView chMsg, const std::vector<EchKey>& keys);

// The 8 bytes that end the ServerHello random when the server took the
// inner hello; shMsg is the ServerHello with those bytes zero or not.
Bytes AcceptConfirmation(const EVP_MD* md, ByteView innerMsg, ByteView shMsg);

}  // namespace bk::tls::ech
