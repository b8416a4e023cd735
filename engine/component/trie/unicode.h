// Unicode helpers the domain checks need: simple lower-casing of the common
// scripts and the white-space test.
#pragma once

#include <string>
#include <string_view>

namespace bk::component::trie {

// Lower-case of one code point (simple case mapping, no context rules).
char32_t ToLowerRune(char32_t r);
// The text with every code point lower-cased; invalid UTF-8 bytes become
// U+FFFD, as when the text is read rune by rune.
std::string ToLowerUnicode(std::string_view s);
// Lower-cases only A-Z; the fast form for ASCII-only texts.
std::string ToLowerASCII(std::string_view s);
bool IsASCII(std::string_view s);
// Unicode White_Space.
bool IsSpaceRune(char32_t r);

}  // namespace bk::component::trie
