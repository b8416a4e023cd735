// Bech32 (checksum constant 1) as age key texts use it, without the
// 90-character limit: post-quantum public keys are far longer.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/crypto/bytes.h"
#include "engine/common/errors/error.h"

namespace bk::age {

// The text is in upper case when hrp is, otherwise in lower case.
Result<std::string> Bech32Encode(std::string_view hrp, crypto::ByteView data);

struct Bech32Decoded {
  std::string hrp;  // in the case the text was written in
  crypto::SecretBytes data;
};
// Errors never quote the text: it may be a secret key.
Result<Bech32Decoded> Bech32Decode(std::string_view text);

}  // namespace bk::age
