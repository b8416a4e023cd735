// Base64 decoding in the four alphabet/padding forms share links use, with
// line breaks skipped and the bytes decoded before a failure kept.
#pragma once

#include <string>
#include <string_view>

namespace bk::convert {

struct Base64Result {
  std::string bytes;  // on failure: the whole groups decoded before it
  bool ok = false;
};

Base64Result Base64Decode(std::string_view in, bool url_alphabet, bool padded);
std::string Base64Encode(std::string_view in, bool url_alphabet, bool padded);

}  // namespace bk::convert
