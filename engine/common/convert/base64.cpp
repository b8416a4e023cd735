/*
 * Converts between bytes and Base64 text, in the standard or the URL alphabet, with or without "="
 * padding. Both directions work in groups of four characters for three bytes, packed into a 24-bit
 * number, with special handling for a short last group. Decoding skips line breaks and sets r.ok
 * only after the whole text has been accepted.
 */
#include "engine/common/convert/base64.h"

namespace bk::convert {
namespace {

int Digit(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

Base64Result Base64Decode(std::string_view in, bool url, bool padded) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  Base64Result r;
  r.bytes.reserve(s.size() / 4 * 3 + 3);
  std::size_t i = 0;
  while (i < s.size()) {
    int vals[4] = {0, 0, 0, 0};
    int j = 0;
    bool pad = false;
    for (; j < 4 && i < s.size(); ++j, ++i) {
      const char c = s[i];
      if (c == '=' && padded) {
        pad = true;
        break;
      }
      const int d = Digit(c, url);
      // The bytes of earlier groups stay in the result, so a caller must check ok before using
      // them. Without padding, "=" also ends here, as it is no digit.
      if (d < 0) return r;
      vals[j] = d;
    }
    if (pad) {
      // "xx==" or "xxx=" and nothing after it.
      if (j < 2) return r;
      if (j == 2) {
        if (i + 1 >= s.size() || s[i + 1] != '=') return r;
        // For "TQ==", i is 2 at the first "=" and becomes 4, the end of the text.
        i += 2;
      } else {
        i += 1;
      }
      if (i != s.size()) return r;
    } else if (j < 4) {
      // An unpadded tail may have two or three characters; one alone holds 6 bits, too few for a
      // byte.
      if (padded || j == 1) return r;
    }
    // For "TWFu" the values 19, 22, 5 and 46 give 0x4D616E, the bytes of "Man".
    const unsigned v = (static_cast<unsigned>(vals[0]) << 18) | (static_cast<unsigned>(vals[1]) << 12) |
                       (static_cast<unsigned>(vals[2]) << 6) | static_cast<unsigned>(vals[3]);
    r.bytes.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (j >= 3) r.bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (j >= 4) r.bytes.push_back(static_cast<char>(v & 0xFF));
  }
  r.ok = true;
  return r;
}

std::string Base64Encode(std::string_view in, bool url, bool padded) {
  const char* tbl = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out.push_back(tbl[(v >> 18) & 63]);
    out.push_back(tbl[(v >> 12) & 63]);
    out.push_back(tbl[(v >> 6) & 63]);
    out.push_back(tbl[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // One byte left gives two characters and two give three: "M" becomes "TQ==", or "TQ" without
    // padding.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(tbl[(v >> 18) & 63]);
    out.push_back(tbl[(v >> 12) & 63]);
    if (rest == 2) out.push_back(tbl[(v >> 6) & 63]);
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace bk::convert
