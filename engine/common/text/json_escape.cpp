/*
 * Escapes text into a quoted JSON string in one pass. Bytes that need no change are not copied
 * singly: start marks the beginning of a pending run, which is flushed when an escape has to be
 * written and once more at the end. ASCII is judged byte by byte, and anything higher goes through
 * DecodeRune.
 */
#include "engine/common/text/json_escape.h"

#include "engine/common/text/utf8.h"

namespace bk::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need escaping.
constexpr bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!NeedsEscape(c)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      // Only one byte is skipped, so a truncated sequence of two bytes gives two replacements.
      start = ++i;
      continue;
    }
    // JSON allows these two raw, but older JavaScript string literals treat them as line ends.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

}  // namespace bk::text
