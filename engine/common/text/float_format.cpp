/*
 * Turns floats into text in two steps. std::to_chars supplies the shortest digits that read back
 * to the same value, and these are split into sign, digits and point position; a layout step then
 * writes them plainly or with an exponent. The print form and the JSON form share both steps and
 * differ in their thresholds, exponent padding and treatment of NaN and infinities. Text is
 * appended to the caller's string, and the Format functions wrap the same path around a new one.
 */
#include "engine/common/text/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace bk::text {
namespace {

// Shortest decimal digits of a finite value: digits "d1d2..." and the
// position of the decimal point relative to them (value = 0.d1d2... * 10^dp).
struct Digits {
  bool neg = false;
  char d[32];
  // Stays 0 for a zero value, which the layout functions write as a single '0'.
  int nd = 0;
  // 1234.5 has digits 12345 and dp 4; 0.00012 has digits 12 and dp -3.
  int dp = 0;
};

template <class F>
Digits Shortest(F v) {
  Digits out;
  // signbit also catches -0.0, which v < 0 would miss, so negative zero prints as "-0".
  out.neg = std::signbit(v);
  if (v == 0) return out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.nd++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so "e+06" is parsed from "06" and "e-07" from
  // "-07".
  if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  // Scientific form has one digit before the point, while dp counts from before the first digit,
  // hence the 1.
  out.dp = exp + 1;
  return out;
}

void PutExponent(std::string& out, int exp, bool two_digit_min) {
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10 && two_digit_min) out.push_back('0');
  out += std::to_string(exp);
}

// d.ddde±XX with every shortest digit.
void FmtE(std::string& out, const Digits& g, bool two_digit_min) {
  if (g.neg) out.push_back('-');
  out.push_back(g.nd > 0 ? g.d[0] : '0');
  if (g.nd > 1) {
    out.push_back('.');
    out.append(g.d + 1, static_cast<std::size_t>(g.nd - 1));
  }
  PutExponent(out, g.nd == 0 ? 0 : g.dp - 1, two_digit_min);
}

// Plain decimal with every shortest digit.
void FmtF(std::string& out, const Digits& g) {
  if (g.neg) out.push_back('-');
  if (g.dp > 0) {
    // Positions past the last digit become zeros: digit 1 with dp 3 gives 100.
    for (int i = 0; i < g.dp; ++i) out.push_back(i < g.nd ? g.d[i] : '0');
  } else {
    out.push_back('0');
  }
  const int frac = g.nd - g.dp;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; ++i) {
      // A negative j is a zero between the point and the first digit.
      const int j = g.dp + i;
      out.push_back(j < 0 ? '0' : g.d[j]);
    }
  }
}

template <class F>
void AppendG(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  const Digits g = Shortest(v);
  const int exp = g.dp - 1;
  if (g.nd != 0 && (exp < -4 || exp >= 6)) {
    FmtE(out, g, true);
  } else {
    FmtF(out, g);
  }
}

template <class F>
void AppendJSON(std::string& out, F v, F small, F large) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const Digits g = Shortest(v);
  const F a = std::fabs(v);
  // Zero is below small too, so it is excluded here to stay a plain "0".
  if (a != 0 && (a < small || a >= large)) {
    FmtE(out, g, false);
  } else {
    FmtF(out, g);
  }
}

}  // namespace

void AppendFloat(std::string& out, double v) { AppendG(out, v); }
void AppendFloat32(std::string& out, float v) { AppendG(out, v); }

std::string FormatFloat(double v) {
  std::string s;
  AppendG(s, v);
  return s;
}
std::string FormatFloat32(float v) {
  std::string s;
  AppendG(s, v);
  return s;
}

void AppendJSONFloat(std::string& out, double v) { AppendJSON(out, v, 1e-6, 1e21); }
void AppendJSONFloat32(std::string& out, float v) { AppendJSON(out, v, 1e-6f, 1e21f); }
std::string FormatJSONFloat(double v) {
  std::string s;
  AppendJSONFloat(s, v);
  return s;
}

}  // namespace bk::text
