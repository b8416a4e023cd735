// Strict base64 (standard alphabet): canonical encodings only, so that every
// byte string has exactly one accepted text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/common/crypto/bytes.h"

namespace bk::age {

// Without padding, as in stanzas and the header MAC.
std::string EncodeRawBase64(crypto::ByteView data);
std::optional<crypto::Bytes> DecodeRawBase64(std::string_view text);

// With padding, as in armor lines.
std::string EncodePaddedBase64(crypto::ByteView data);
// Appends the decoded bytes to out; false for any non-canonical input.
bool DecodePaddedBase64(std::string_view text, std::string& out);

}  // namespace bk::age
