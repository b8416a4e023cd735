/*
 * Reads bandwidth texts, flattens JSON values into lists of texts and reverses UTF-8 strings.
 * StringToBps first tries its input as a bare number, rewrites that as megabits and sends both
 * forms through ParseBps, which holds the unit rules.
 */
#include "engine/common/utils/strings.h"

#include "engine/common/text/float_format.h"
#include "engine/common/text/utf8.h"

#include <charconv>
#include <limits>

namespace bk::utils {

namespace {

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign followed by at least one digit, within int64.
bool ParseDecimalInt(std::string_view s, int64_t& out) {
  // std::from_chars takes a minus sign but not a plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // Leftover characters make this fail, which is how "100 Mbps" falls through to ParseBps.
  return ec == std::errc() && p == s.data() + s.size();
}

// "^(\d+)\s*([KMGT]?)([Bb])ps$"
uint64_t ParseBps(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return 0;
  const std::string_view digits = s.substr(0, i);
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  uint64_t mul = 1;
  if (i < s.size()) {
    // Prefixes are powers of 1000 and upper case only; a "k" is left in place and fails the B or b
    // test below.
    switch (s[i]) {
      case 'K': mul = 1000ULL; ++i; break;
      case 'M': mul = 1000000ULL; ++i; break;
      case 'G': mul = 1000000000ULL; ++i; break;
      case 'T': mul = 1000000000000ULL; ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  const bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;
  uint64_t n = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;  // beyond 64 bits
  // Tested before multiplying, as the product would otherwise wrap. It applies to the bit count,
  // so a text can be refused even if its eighth would fit.
  if (n > std::numeric_limits<uint64_t>::max() / mul) return 0;
  const uint64_t v = n * mul;
  // "100 Mbps" is 100000000 bits, giving 12500000 bytes. The division rounds down, so "7bps" gives
  // 0.
  return bits ? v / 8 : v;
}

}  // namespace

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  if (ParseDecimalInt(s, n)) {
    if (n < 0) return 0;  // "-5 Mbps" does not read
    return ParseBps(std::to_string(n) + " Mbps");
  }
  return ParseBps(s);
}

Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return Fail("value format error, must be string or array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_boolean()) {
      out.push_back(e.get<bool>() ? "true" : "false");
    } else if (e.is_number_unsigned()) {
      // Unsigned must be tested before integer, because is_number_integer is also true for
      // unsigned values, and those above the int64 range would come out wrong.
      out.push_back(std::to_string(e.get<uint64_t>()));
    } else if (e.is_number_integer()) {
      out.push_back(std::to_string(e.get<int64_t>()));
    } else if (e.is_number_float()) {
      out.push_back(text::FormatFloat(e.get<double>()));
    } else if (e.is_null()) {
      out.push_back("<nil>");
    } else {
      // Nested lists and objects end up here and become compact JSON text.
      out.push_back(e.dump());
    }
  }
  return out;
}

std::string Reverse(std::string_view s) {
  std::vector<char32_t> runes;
  // The byte count is an upper bound on the number of code points.
  runes.reserve(s.size());
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    // Order is reversed by code point, so a combining accent ends up before its base letter.
    runes.push_back(r.value);
    // The loop ends only if each width is at least one.
    s.remove_prefix(r.width);
  }
  std::string out;
  out.reserve(runes.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) text::AppendRune(out, *it);
  return out;
}

}  // namespace bk::utils
