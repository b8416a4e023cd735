/*
 * Formats nanosecond counts as short texts such as "1m30.5s", "1.5ms" or "0s". AppendDuration
 * fills a buffer from its end, so the unit goes in first, then the fraction, then the whole part;
 * w is the index of the first used byte.
 */
#include "engine/common/text/duration_format.h"

#include <cstdint>

namespace bk::text {
namespace {

// Writes the fraction of v / 10^prec (".125", nothing when zero) backwards
// ending at w, and returns the integer part.
std::uint64_t Frac(char* buf, int& w, std::uint64_t v, int prec) {
  // Stays false across trailing zeros: 1500 with prec 3 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void Int(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negated as unsigned, because the lowest int64 has no positive counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, as the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = Frac(buf, w, u, prec);
    Int(buf, w, u);
  } else {
    buf[--w] = 's';
    u = Frac(buf, w, u, 9);
    Int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      Int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        Int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string s;
  AppendDuration(s, d);
  return s;
}

}  // namespace bk::text
