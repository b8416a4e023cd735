// The age ASCII armor: padded base64 in 64-column lines between a begin and
// an end line.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace bk::age {

inline constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kArmorFooter = "-----END AGE ENCRYPTED FILE-----";

std::string ArmorEncode(std::string_view data);
// Strict decoding: white space is allowed only as whole lines before the
// begin line and after the end line; lines end in LF or CRLF.
Result<std::string> ArmorDecode(std::string_view text);

}  // namespace bk::age
