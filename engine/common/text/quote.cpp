/*
 * Writes text in double quotes with everything unprintable escaped. Each step decodes one rune and
 * picks a form: a hex byte for invalid input, a backslash for quotes and backslashes, the source
 * bytes for printable characters, and a short or hex escape for the rest. IsPrint makes the
 * printable decision from a few direct checks and a sorted table of ranges.
 */
#include "engine/common/text/quote.h"

#include "engine/common/text/utf8.h"

namespace bk::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo, hi;
};

// Code points outside the printable classes: separators other than U+0020,
// format characters, private use and non-characters. (C0/C1 controls are
// handled before this table; unassigned code points count as printable.)
constexpr Range kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Writes exactly the given number of hex digits, highest first and padded with zeros: 0x85 with 4
// digits gives 0085.
void PutHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  // The mask drops the plane number and the lowest bit, so one test covers both code points in
  // every plane: 0x1FFFF becomes 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& g : kNotPrint) {
    // The table must stay in ascending order without overlaps: a value below this range, having
    // passed the earlier ones, lies in a gap and is printable.
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\x";
      // The raw byte is written, not r.value, which is the replacement character for invalid
      // input.
      PutHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.data() + i, r.width);
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            PutHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            PutHex(out, c, 4);
          } else {
            out += "\\U";
            PutHex(out, c, 8);
          }
      }
    }
    // An invalid byte has already advanced i by one and continued, so this step is for valid
    // runes.
    i += r.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace bk::text
