// Aho-Corasick automaton over keywords, read from the name's last byte to
// its first. Letters ignore case; bytes of 127 and above belong to no
// keyword: a keyword holding one is refused, and such a byte in a name
// sends the walk back to the root.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bk::component::geodata::strmatcher {

class ACAutomaton {
 public:
  static constexpr int kClasses = 53;

  ACAutomaton();
  // False (nothing added) for a keyword with a byte of 127 or above.
  bool Add(std::string_view keyword);
  void Build();
  bool Match(std::string_view name) const;

  // Class of a byte below 127.
  static int CharClass(unsigned char c);

 private:
  struct Node {
    std::array<std::uint32_t, kClasses> next{};
  };
  std::vector<Node> trie_;
  std::vector<std::uint32_t> fail_;
  std::vector<bool> exists_;
};

}  // namespace bk::component::geodata::strmatcher
