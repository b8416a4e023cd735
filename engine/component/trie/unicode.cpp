/*
 * Lower-cases text and recognises white space for the domain checks. ToLowerUnicode decodes one
 * rune at a time and maps it through ToLowerRune, while ToLowerASCII works on bytes and leaves
 * those from 0x80 up alone; IsASCII tells a caller which of the two fits.
 */
#include "engine/component/trie/unicode.h"

#include "engine/common/text/utf8.h"

namespace bk::component::trie {

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Latin-1 Supplement.
  if ((r >= 0xC0 && r <= 0xDE) && r != 0xD7) return r + 32;
  // Latin Extended-A: pairs upper even / lower odd, with a shifted block.
  if (r >= 0x100 && r <= 0x137) return (r == 0x130) ? U'i' : (r | 1);
  // In this block the odd code point is the capital: 0x139 becomes 0x13A, and an even one stays.
  if (r >= 0x139 && r <= 0x148) return (r & 1) ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return r | 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return (r & 1) ? r + 1 : r;
  // Greek.
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  // 0x3A2 is an unassigned gap between the capitals, so it is left as it is.
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  // Cyrillic.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x460 && r <= 0x481) return r | 1;
  if (r >= 0x48A && r <= 0x4BF) return r | 1;
  if (r >= 0x4D0 && r <= 0x52F) return r | 1;
  // Armenian.
  if (r >= 0x531 && r <= 0x556) return r + 48;
  // Latin Extended Additional, Greek Extended pairs are rare in host names.
  if (r >= 0x1E00 && r <= 0x1E95) return r | 1;
  if (r >= 0x1EA0 && r <= 0x1EFF) return r | 1;
  // Fullwidth Latin.
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto rune = text::DecodeRune(s);
    // The loop ends only because each decode consumes at least one byte, bad input included.
    s.remove_prefix(rune.width);
    if (rune.value < 0x80 && rune.valid) {
      out.push_back(static_cast<char>(ToLowerRune(rune.value)));
    } else {
      text::AppendRune(out, ToLowerRune(rune.value));
    }
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool IsASCII(std::string_view s) {
  // Plain char may be signed, and then a byte such as 0xC3 would compare as negative and pass for
  // ASCII.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace bk::component::trie
