// Which bytes of a stream have arrived: bit i of the words is byte i.
#pragma once

#include <cstdint>
#include <vector>

namespace bk::component::sniffer {

class bitmap {
 public:
  // Sets bits [start, end); grows in powers of two.
  void setRange(std::uint64_t start, std::uint64_t end);
  // The first clear bit in [from, to), or to; bits beyond the words are clear.
  std::uint64_t firstUnset(std::uint64_t from, std::uint64_t to) const;
  void clear() { words_.clear(); }
  std::size_t words() const { return words_.size(); }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace bk::component::sniffer
