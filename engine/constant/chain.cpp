/*
 * Shortens a chain to its two ends: {"a", "g1", "g2"} becomes "g2[a]", without the middle hop.
 */
#include "engine/constant/chain.h"

namespace bk::constant {

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return "";
    case 1:
      return front();
    default:
      return fmt::format("{}[{}]", back(), front());
  }
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

}  // namespace bk::constant
