/*
 * Holds the text helpers that the range templates parse with. The trimming and splitting functions
 * return views into the caller's text, which must outlive them.
 */
#include "engine/common/utils/ranges.h"

namespace bk::utils {

const Error& ErrIntRanges() {
  static const Error e("intRanges error");
  return e;
}

namespace detail {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Brackets need not pair up: "[1000-2000]" is split at the dash first, and "[1000" and "2000]" are
// then stripped separately.
std::string_view TrimBrackets(std::string_view s) {
  auto strip = [](char c) { return c == '[' || c == ']' || c == ' '; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text must be used up, so "0x10" fails after its 0; a number beyond 64 bits fails
  // through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

// Empty pieces are kept: "5-" gives "5" and "", and an empty text gives one empty piece.
std::vector<std::string_view> SplitPieces(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace detail

}  // namespace bk::utils
