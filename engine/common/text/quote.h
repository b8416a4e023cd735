// The quoted form of a text in messages and log lines ("%q"): double
// quotes, backslash escapes, printable characters kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace bk::text {

// '"' and '\\' get a backslash; \a \b \f \n \r \t \v their short forms;
// other bytes below 0x20 and 0x7f as \xHH; bytes that are not valid UTF-8 as
// \xHH; characters that are not printable (controls, format characters,
// separators other than the ASCII space, private use, non-characters) as
// \uHHHH or \UHHHHHHHH. Hex digits are lower-case.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

}  // namespace bk::text
