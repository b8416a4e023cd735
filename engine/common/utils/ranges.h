// Sets of unsigned integers written as inclusive ranges, "80/443/8000-8999".
// An empty list means no restriction and accepts every value.
#pragma once

#include "engine/common/errors/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace bk::utils {

// Cause of the too-many-ranges error: "intRanges error".
const Error& ErrIntRanges();

inline constexpr std::size_t kMaxRanges = 28;

template <std::unsigned_integral T>
class Range {
 public:
  Range() = default;
  // Orders the two bounds.
  Range(T a, T b) : start_(std::min(a, b)), end_(std::max(a, b)) {}

  T Start() const { return start_; }
  T End() const { return end_; }
  bool Contains(T v) const { return start_ <= v && v <= end_; }
  // Containment leaving out the start, or the end.
  bool LeftContains(T v) const { return start_ < v && v <= end_; }
  bool RightContains(T v) const { return start_ <= v && v < end_; }

  std::string String() const {
    if (start_ == end_) return fmt::format("{}", start_);
    return fmt::format("{}-{}", start_, end_);
  }

  friend bool operator==(const Range&, const Range&) = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

template <std::unsigned_integral T>
Range<T> NewRange(T a, T b) {
  return Range<T>(a, b);
}

template <std::unsigned_integral T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> ranges) : ranges_(std::move(ranges)) {}

  bool Check(T v) const {
    if (ranges_.empty()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(), [v](const auto& r) { return r.Contains(v); });
  }

  // Calls f for every value of every range in order until f returns false.
  template <class F>
  void Range(F&& f) const {
    for (const auto& r : ranges_) {
      for (T v = r.Start();; ++v) {
        if (!f(v)) return;
        if (v == r.End()) break;  // also stops at the type's largest value
      }
    }
  }

  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      if (i) out.push_back('/');
      out += ranges_[i].String();
    }
    return out;
  }

  const std::vector<utils::Range<T>>& Ranges() const { return ranges_; }
  bool Empty() const { return ranges_.empty(); }
  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

namespace detail {

std::string_view TrimSpace(std::string_view s);
// Strips "[", "]" and blanks from both ends.
std::string_view TrimBrackets(std::string_view s);
// Unsigned decimal, no sign or prefix, up to 64 bits.
bool ParseUnsigned(std::string_view s, uint64_t& out);
std::vector<std::string_view> SplitPieces(std::string_view s, char sep);

}  // namespace detail

// One piece: "80", "1000-2000", "[1000-2000]", "90-80". Blanks give 0-0.
template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view piece) {
  const std::string_view p = detail::TrimSpace(piece);
  if (p.empty()) return Range<T>(0, 0);
  const auto parts = detail::SplitPieces(p, '-');
  if (parts.size() > 2) return Failf("invalid range: {}", p);
  uint64_t a = 0;
  if (!detail::ParseUnsigned(detail::TrimBrackets(parts[0]), a)) return Failf("invalid range: {}", p);
  if (parts.size() == 1) return Range<T>(static_cast<T>(a), static_cast<T>(a));
  uint64_t b = 0;
  if (!detail::ParseUnsigned(detail::TrimBrackets(parts[1]), b)) return Failf("invalid range: {}", p);
  return NewRange<T>(static_cast<T>(a), static_cast<T>(b));
}

// Each text one range; empty texts are skipped. No limit on the count.
template <std::unsigned_integral T, class Pieces>
Result<IntRanges<T>> NewUnsignedRangesFromList(const Pieces& pieces) {
  std::vector<Range<T>> out;
  for (const auto& piece : pieces) {
    const std::string_view p(piece);
    if (p.empty()) continue;
    BK_TRY(auto r, NewUnsignedRange<T>(p));
    out.push_back(r);
  }
  return IntRanges<T>(std::move(out));
}

// "", blanks or "*" give the empty list; pieces split at "/" or ",", at most 28.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view s) {
  s = detail::TrimSpace(s);
  if (s.empty() || s == "*") return IntRanges<T>();
  std::string text(s);
  std::replace(text.begin(), text.end(), ',', '/');
  const auto pieces = detail::SplitPieces(text, '/');
  if (pieces.size() > kMaxRanges) {
    return Fail(Error::WithCause(
        fmt::format("{}, too many ranges to use, maximum support {} ranges", ErrIntRanges().Message(), kMaxRanges),
        ErrIntRanges()));
  }
  return NewUnsignedRangesFromList<T>(pieces);
}

}  // namespace bk::utils
