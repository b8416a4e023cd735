/*
 * Stores domain patterns as reversed texts in a bit-packed trie and matches names against it from
 * the last character. The builder turns patterns into texts, Build sorts them and writes the nodes
 * level by level, and init derives the rank and select tables, so it must run once the bitmap is
 * final and before any walk. Nodes and edges are numbered in level order from 0: edge e leads to
 * node e + 1, and at bitmap position p inside node k the edge is p - k. Has and keys navigate by
 * these rules.
 */
#include "engine/component/trie/domain_set.h"

#include "engine/common/utils/strings.h"
#include "engine/component/trie/domain.h"
#include "engine/component/trie/unicode.h"

#include <algorithm>
#include <bit>
#include <deque>

namespace bk::component::trie {

namespace {

void SetBit(std::vector<std::uint64_t>& words, std::uint64_t pos) {
  while (words.size() <= (pos >> 6)) words.push_back(0);
  words[pos >> 6] |= std::uint64_t{1} << (pos & 63);
}

std::string JoinReversed(const std::vector<std::string>& labels) {
  std::string joined;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) joined.push_back('.');
    joined += labels[i];
  }
  return utils::Reverse(joined);
}

}  // namespace

Status DomainSetBuilder::Insert(std::string_view domain) {
  BK_TRY(auto labels, ValidAndSplitDomain(domain));
  // "+.example.com" covers the name itself and all below it, so it is stored as "moc.elpmaxe" and
  // "moc.elpmaxe.+"; ".example.com" stores just the second.
  if (labels.front() == "+") {
    std::vector<std::string> bare(labels.begin() + 1, labels.end());
    keys_.push_back(JoinReversed(bare));
  } else if (labels.front().empty()) {
    labels.front() = "+";
  }
  keys_.push_back(JoinReversed(labels));
  return Ok();
}

DomainSetPtr DomainSetBuilder::Build() {
  std::vector<std::string> keys = std::move(keys_);
  // A moved-from vector has unspecified contents, so it is cleared before the builder is used
  // again.
  keys_.clear();
  return DomainSet::Build(std::move(keys));
}

DomainSetPtr DomainSet::Build(std::vector<std::string> keys) {
  if (keys.empty()) return nullptr;
  // Sorting puts keys with a common prefix side by side, a key before its extensions. Duplicates
  // must go because a node steps over just one ending key.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  struct Range {
    std::size_t s, e;
  };
  std::vector<Range> level{{0, keys.size()}};
  std::vector<Range> next;
  std::uint64_t node = 0;
  std::uint64_t pos = 0;
  // Each Range is one node whose keys share their first col bytes. For "a" and "ab" the bits are 0
  // 1 0 1 1, the labels "ab", and nodes 1 and 2 are leaves.
  for (std::size_t col = 0; !level.empty(); ++col) {
    next.clear();
    for (Range r : level) {
      if (keys[r.s].size() == col) {
        SetBit(set->leaves_, node);
        ++r.s;
      }
      std::size_t i = r.s;
      while (i < r.e) {
        unsigned char c = static_cast<unsigned char>(keys[i][col]);
        std::size_t j = i + 1;
        while (j < r.e && static_cast<unsigned char>(keys[j][col]) == c) ++j;
        next.push_back({i, j});
        set->labels_.push_back(c);
        // A 0 bit: only make sure the word exists.
        while (set->labelBitmap_.size() <= (pos >> 6)) set->labelBitmap_.push_back(0);
        ++pos;
        i = j;
      }
      SetBit(set->labelBitmap_, pos);
      ++pos;
      ++node;
    }
    std::swap(level, next);
  }
  set->init();
  return set;
}

// ranks_[w] counts the 1 bits before word w, with a last entry for the total; selects_ holds the
// positions of 1 bits number 0, 32, 64 and so on.
void DomainSet::init() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  std::uint64_t ones = 0;
  for (std::size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = static_cast<std::int32_t>(ones);
    std::uint64_t word = labelBitmap_[w];
    while (word != 0) {
      if (ones % 32 == 0) selects_.push_back(static_cast<std::int32_t>(w * 64 + std::countr_zero(word)));
      word &= word - 1;
      ++ones;
    }
  }
  ranks_[labelBitmap_.size()] = static_cast<std::int32_t>(ones);
  ones_ = ones;
}

// Counts the 1 bits before pos, excluding pos: in 0 1 0 1 1, rank(3) is 1. A pos just past the
// last word reads only the extra entry of ranks_.
std::uint64_t DomainSet::rank(std::uint64_t pos) const {
  std::uint64_t w = pos >> 6;
  std::uint64_t r = static_cast<std::uint64_t>(ranks_[w]);
  if ((pos & 63) != 0) r += std::popcount(labelBitmap_[w] & ((std::uint64_t{1} << (pos & 63)) - 1));
  return r;
}

// Position of 1 bit number j, counted from 0; j must be below ones_. The sample gives a starting
// word, ranks_ leads to the right one, and clearing its lower 1 bits leaves the wanted bit lowest:
// in 0 1 0 1 1, select(1) is 3.
std::uint64_t DomainSet::select(std::uint64_t j) const {
  std::uint64_t w = static_cast<std::uint64_t>(selects_[j / 32]) >> 6;
  while (static_cast<std::uint64_t>(ranks_[w + 1]) <= j) ++w;
  std::uint64_t word = labelBitmap_[w];
  for (std::uint64_t r = j - static_cast<std::uint64_t>(ranks_[w]); r > 0; --r) word &= word - 1;
  return w * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
}

bool DomainSet::Has(std::string_view domain) const {
  // The walk reads the lower-cased name from its last character backwards.
  std::string folded;
  const bool ascii = IsASCII(domain);
  // Folding can change the byte length, so n comes from the folded text in this case.
  if (!ascii) folded = ToLowerUnicode(utils::Reverse(domain));
  const std::size_t n = ascii ? domain.size() : folded.size();
  auto at = [&](std::size_t i) -> unsigned char {
    if (!ascii) return static_cast<unsigned char>(folded[i]);
    unsigned char c = static_cast<unsigned char>(domain[n - 1 - i]);
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  };

  struct Cursor {
    std::uint64_t pos;
    std::size_t read;
  };
  Cursor inline_stack[2];
  std::vector<Cursor> heap_stack;
  std::size_t depth = 0;
  auto push = [&](Cursor c) {
    if (depth < 2) {
      inline_stack[depth] = c;
    } else {
      heap_stack.push_back(c);
    }
    ++depth;
  };
  auto pop = [&]() {
    --depth;
    if (depth < 2) return inline_stack[depth];
    Cursor c = heap_stack.back();
    heap_stack.pop_back();
    return c;
  };

  std::uint64_t k = 0;
  std::uint64_t p = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char x = at(i);
    bool followed = false;
    for (;; ++p) {
      if (bit(p)) break;
      const unsigned char c = labels_[p - k];
      if (c == '+') return true;
      if (c == '*') {
        // '*' and '+' sort before '-', '.', digits and letters, so both are seen before such a
        // literal match ends the scan.
        push({p, i});
        continue;
      }
      if (c == x) {
        followed = true;
        break;
      }
    }
    if (followed) {
      const std::uint64_t edge = p - k;
      k = edge + 1;
      ++i;
      if (i < n) {
        p = select(edge) + 1;
        continue;
      }
      if (isLeaf(k)) return true;
      if (depth == 0) return false;
    }
    // Backtrack: let the latest "*" take one whole label.
    bool resumed = false;
    while (depth > 0 && !resumed) {
      Cursor c = pop();
      // The number of 0 bits up to and including the "*" edge is the number of the node it leads
      // to.
      const std::uint64_t m = c.pos + 1 - rank(c.pos + 1);
      std::size_t t = c.read;
      while (t < n && at(t) != '.') ++t;
      if (t == n) {
        if (isLeaf(m)) return true;
        continue;
      }
      for (std::uint64_t q = nodeStart(m); !bit(q); ++q) {
        if (labels_[q - m] == '.') {
          // Resumes on the dot edge with the dot still unread, so the main loop follows it like
          // any literal.
          k = m;
          p = q;
          i = t;
          resumed = true;
          break;
        }
      }
    }
    if (!resumed) return false;
  }
  // Reached only for an empty name, with k still at the root.
  return isLeaf(k);
}

void DomainSet::keys(const std::function<bool(const std::string&)>& f) const {
  if (ones_ == 0) return;
  // Depth-first with an explicit stack: (node, next edge position).
  struct Frame {
    std::uint64_t node;
    std::uint64_t pos;
  };
  std::string buf;
  std::vector<Frame> stack;
  if (isLeaf(0) && !f(buf)) return;
  stack.push_back({0, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (bit(top.pos)) {
      stack.pop_back();
      // Drops the character that led to this node; the root has none, so buf is already empty
      // there.
      if (!buf.empty()) buf.pop_back();
      continue;
    }
    const std::uint64_t edge = top.pos - top.node;
    ++top.pos;
    buf.push_back(static_cast<char>(labels_[edge]));
    const std::uint64_t child = edge + 1;
    if (isLeaf(child) && !f(buf)) return;
    // push_back may move the frames, so top must not be used after it.
    stack.push_back({child, select(edge) + 1});
  }
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& f) const {
  keys([&](const std::string& key) {
    std::string_view k = key;
    // Turns "moc.elpmaxe.+" back into ".example.com"; a pattern inserted as "+.example.com" thus
    // comes out as two entries.
    if (!k.empty() && k.back() == '+') k.remove_suffix(1);
    return f(utils::Reverse(k));
  });
}

}  // namespace bk::component::trie
