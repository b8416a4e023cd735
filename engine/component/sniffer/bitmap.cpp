/*
 * Records which positions of a stream are filled and finds the first gap, working a 64-bit word at
 * a time.
 */
#include "engine/component/sniffer/bitmap.h"

#include <bit>

namespace bk::component::sniffer {

void bitmap::setRange(std::uint64_t start, std::uint64_t end) {
  if (end <= start) return;
  const std::uint64_t last = (end - 1) / 64;
  // Storage follows the highest position, not the number of bits set: last = 4 needs five words
  // and gets eight.
  if (words_.size() <= last) words_.resize(std::bit_ceil(last + 1), 0);
  for (std::uint64_t i = start; i < end;) {
    const std::uint64_t w = i / 64, b = i % 64;
    const std::uint64_t n = std::min<std::uint64_t>(64 - b, end - i);
    // Setting [60, 70) takes bits 60 to 63 of word 0, then bits 0 to 5 of word 1. A full word is
    // handled apart because shifting by 64 is undefined.
    const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : (((std::uint64_t{1} << n) - 1) << b);
    words_[w] |= mask;
    i += n;
  }
}

std::uint64_t bitmap::firstUnset(std::uint64_t from, std::uint64_t to) const {
  for (std::uint64_t i = from; i < to;) {
    const std::uint64_t w = i / 64, b = i % 64;
    if (w >= words_.size()) return i;
    // Inverted, a gap is a 1. With [0, 70) set and from = 60, word 0 gives 0 and the search moves
    // to 64, where word 1 gives 64 + 6 = 70.
    const std::uint64_t inv = ~words_[w] >> b;
    if (inv != 0) {
      const std::uint64_t at = i + static_cast<std::uint64_t>(std::countr_zero(inv));
      return at < to ? at : to;
    }
    i += 64 - b;
  }
  return to;
}

}  // namespace bk::component::sniffer
