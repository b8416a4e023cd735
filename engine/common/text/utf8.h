// Strict UTF-8 decoding, one rune at a time. A byte that does not start a
// valid, shortest, non-surrogate sequence decodes as an error of width 1,
// so every bad byte is replaced on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bk::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;     // kRuneError for invalid input
  std::size_t width;  // bytes consumed, at least 1
  bool valid;
};

// s must not be empty.
Rune DecodeRune(std::string_view s);
// Appends the UTF-8 form of r (r must be a valid scalar value).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

}  // namespace bk::text
