// JSON string text as the engine's JSON answers carry it: HTML-sensitive
// characters and the two line separators escaped, invalid UTF-8 replaced.
#pragma once

#include <string>
#include <string_view>

namespace bk::text {

// Appends s as a quoted JSON string. '"' and '\\' get a backslash; \b \f \n
// \r \t their short forms; other control bytes, '<', '>', '&', U+2028 and
// U+2029 are written as \u00XX / \u2028 / \u2029 (lower-case hex); each byte
// that is not part of valid UTF-8 becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

}  // namespace bk::text
