/*
 * Searches names for keywords with a table-driven automaton. Add stores keywords reversed in a
 * trie, Build turns the trie into a complete transition table, and Match then takes one table step
 * per byte. Node 0 is the root, and trie_, fail_ and exists_ are indexed by the same node number.
 * All keywords must be added before Build.
 */
#include "engine/component/geodata/strmatcher/ac_automaton_matcher.h"

#include <deque>

namespace bk::component::geodata::strmatcher {

namespace {

// Letters of either case take classes 0 to 25, the 17 punctuation marks 26 to 42 and digits 43 to
// 52, so '.' is 40.
constexpr std::array<int, 127> MakeClassTable() {
  std::array<int, 127> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = c - 'a';
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = c - 'A';
  const char punct[] = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i] != 0; ++i) t[static_cast<unsigned char>(punct[i])] = 26 + i;
  for (int c = '0'; c <= '9'; ++c) t[c] = 43 + (c - '0');
  return t;
}
constexpr auto kClassTable = MakeClassTable();

}  // namespace

int ACAutomaton::CharClass(unsigned char c) { return kClassTable[c]; }

ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1, false) {}

bool ACAutomaton::Add(std::string_view keyword) {
  // The whole keyword is checked before any node is made, so a refusal leaves the trie unchanged.
  for (unsigned char c : keyword) {
    if (c >= 127) return false;
  }
  std::uint32_t node = 0;
  for (auto it = keyword.rbegin(); it != keyword.rend(); ++it) {
    const int cls = CharClass(static_cast<unsigned char>(*it));
    if (trie_[node].next[cls] == 0) {
      trie_.emplace_back();
      fail_.push_back(0);
      exists_.push_back(false);
      trie_[node].next[cls] = static_cast<std::uint32_t>(trie_.size() - 1);
    }
    node = trie_[node].next[cls];
  }
  exists_[node] = true;
  return true;
}

void ACAutomaton::Build() {
  std::deque<std::uint32_t> queue;
  for (int c = 0; c < kClasses; ++c) {
    if (std::uint32_t child = trie_[0].next[c]; child != 0) {
      fail_[child] = 0;
      queue.push_back(child);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    for (int c = 0; c < kClasses; ++c) {
      const std::uint32_t child = trie_[node].next[c];
      if (child != 0) {
        fail_[child] = trie_[fail_[node]].next[c];
        queue.push_back(child);
      } else {
        // Breadth-first order means the fail node, being shallower, is already complete. The
        // copied link looks like a child, so a later Add would follow it wrongly.
        trie_[node].next[c] = trie_[fail_[node]].next[c];
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view name) const {
  std::uint32_t node = 0;
  for (auto it = name.rbegin(); it != name.rend(); ++it) {
    const auto c = static_cast<unsigned char>(*it);
    if (c >= 127) {
      node = 0;
      continue;
    }
    node = trie_[node].next[CharClass(c)];
    if (exists_[node]) return true;
  }
  return false;
}

}  // namespace bk::component::geodata::strmatcher
