/*
 * Converts numbers to and from text. Integer parsing splits off the sign, reads the magnitude into
 * 64 bits in the base its prefix names, and only then checks it against the wanted width. Text
 * that is malformed gives a syntax error, and a well-formed number that does not fit gives a range
 * error; both quote the whole input. Floats go through from_chars and to_chars, with checks around
 * them for special words and stray characters.
 */
#include "engine/common/structure/numbers.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace bk::structure {
namespace {

std::unexpected<Error> Syntax(std::string_view s) { return Failf("parsing \"{}\": invalid syntax", s); }
std::unexpected<Error> Range(std::string_view s) { return Failf("parsing \"{}\": value out of range", s); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's d >= base check rejects the character.
  return 99;
}

// Parses the magnitude of an unsigned text (no sign) into up to 64 bits.
// Sets overflow when it does not fit 64 bits.
bool ParseMagnitude(std::string_view s, bool allow_underscores, uint64_t* out, bool* overflow) {
  *overflow = false;
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowercases a letter, so "0X1F" and "0x1f" take the same path.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;  // legacy leading zero
  }
  std::string_view digits = prefixed ? s.substr(2) : s;
  // Drops the leading zero: "017" leaves "17", read as 1 * 8 + 7 = 15.
  if (!prefixed && base == 8) digits = s.substr(1);
  // Underscores: single, between digits or right after a prefix.
  bool last_digit = prefixed || (base == 8 && !prefixed);  // after "0x" or the leading 0
  bool any = base == 8 && !prefixed;                       // "0" itself counts
  uint64_t v = 0;
  for (char c : digits) {
    if (c == '_') {
      // last_digit is false right after an underscore, so "1__2" fails here, as does "_1" with
      // nothing before the underscore.
      if (!allow_underscores || !last_digit) return false;
      last_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return false;
    // Checks before multiplying, since v would wrap. In base 10 with v = 1844674407370955161, a
    // next digit of 5 still fits and 6 does not. The loop goes on after an overflow so that a bad
    // character further on is still reported as a syntax error.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *overflow = true;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    last_digit = true;
    any = true;
  }
  // Rejects a bare prefix such as "0x" and a trailing underscore such as "1_".
  if (!any || !last_digit) return false;
  *out = v;
  return true;
}

}  // namespace

// bits must be from 1 to 64, or the shift below is undefined.
Result<int64_t> ParseIntText(std::string_view s, int bits, bool allow_underscores) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t mag = 0;
  bool overflow = false;
  if (!ParseMagnitude(body, allow_underscores, &mag, &overflow)) return Syntax(s);
  uint64_t limit = uint64_t{1} << (bits - 1);  // |min|
  // The negative side reaches one further: with bits = 8 the limit is 128, so "-128" passes and
  // "128" is out of range.
  if (overflow || (neg && mag > limit) || (!neg && mag >= limit)) return Range(s);
  // Negating while still unsigned avoids signed overflow for the smallest int64_t, whose magnitude
  // has no positive int64_t.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

Result<uint64_t> ParseUintText(std::string_view s, int bits, bool allow_underscores) {
  uint64_t mag = 0;
  bool overflow = false;
  if (!ParseMagnitude(s, allow_underscores, &mag, &overflow)) return Syntax(s);
  // A shift by 64 would be undefined, so at full width the overflow flag alone decides.
  if (overflow || (bits < 64 && mag >= (uint64_t{1} << bits))) return Range(s);
  return mag;
}

Result<double> ParseFloatText(std::string_view s, int bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower = [](std::string_view w) {
    std::string out(w);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string word = lower(body);
  if (word == "inf" || word == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars accepts a minus sign itself, so without this check "--1" would parse as 1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return Syntax(s);
  for (char c : body) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return Syntax(s);
    }
  }
  // Parsing straight to float rounds once and applies float's range: "1e39" is out of range here
  // but valid with 64 bits.
  if (bits == 32) {
    float f = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) return Range(s);
    // from_chars stops at the first character it cannot use: "1.2.3" ends after "1.2", so p falls
    // short of the end.
    if (ec != std::errc() || p != body.data() + body.size()) return Syntax(s);
    return neg ? -static_cast<double>(f) : static_cast<double>(f);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return Range(s);
  if (ec != std::errc() || p != body.data() + body.size()) return Syntax(s);
  return neg ? -d : d;
}

std::string FormatFloatE(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    // Narrowing first gives the fewest digits that identify the float: 0.1 becomes "1E-01",
    // without the extra digits its widened value would need as a double.
    r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  }
  std::string out(buf, r.ptr);
  for (auto& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

std::string FormatFloatShortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

}  // namespace bk::structure
