// An immutable, compact set of domain patterns: a level-order packed trie
// over the reversed pattern texts. One bitmap gives each node's edge count
// (a 0 bit per edge, then a 1 bit), one byte array the edge characters and
// one bitmap the nodes where a stored text ends. No pointers, about ten bits
// per edge.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bk::component::trie {

class DomainSet {
 public:
  // From stored (reversed) texts; nullptr for an empty list.
  static std::shared_ptr<const DomainSet> Build(std::vector<std::string> keys);

  bool Has(std::string_view domain) const;
  bool MatchDomain(std::string_view domain) const { return Has(domain); }
  // Every stored pattern in its domain form until f answers false.
  void Foreach(const std::function<bool(const std::string&)>& f) const;
  // The stored (reversed) texts in walk order until f answers false.
  void keys(const std::function<bool(const std::string&)>& f) const;

  // Appends the binary form to out.
  void WriteBin(std::string& out) const;

  const std::vector<std::uint64_t>& leaves() const { return leaves_; }
  const std::vector<std::uint64_t>& labelBitmap() const { return labelBitmap_; }
  const std::vector<std::uint8_t>& labels() const { return labels_; }

 private:
  friend Result<std::shared_ptr<const DomainSet>> ReadDomainSetBin(std::span<const std::uint8_t>& in);
  DomainSet() = default;

  void init();
  Status check() const;
  bool isLeaf(std::uint64_t node) const {
    std::uint64_t w = node >> 6;
    return w < leaves_.size() && ((leaves_[w] >> (node & 63)) & 1) != 0;
  }
  bool bit(std::uint64_t pos) const { return ((labelBitmap_[pos >> 6] >> (pos & 63)) & 1) != 0; }
  std::uint64_t rank(std::uint64_t pos) const;
  std::uint64_t select(std::uint64_t j) const;
  // Position of node k's first edge (or its closing 1 bit).
  std::uint64_t nodeStart(std::uint64_t k) const { return k == 0 ? 0 : select(k - 1) + 1; }

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint64_t> labelBitmap_;
  std::vector<std::uint8_t> labels_;
  std::vector<std::int32_t> ranks_;
  std::vector<std::int32_t> selects_;
  std::uint64_t ones_ = 0;
};

using DomainSetPtr = std::shared_ptr<const DomainSet>;

// Reads a set from the front of in and advances in past it. Counts are
// bounded by the bytes present and the structure is checked, so a damaged
// payload is refused instead of read outside its arrays.
Result<DomainSetPtr> ReadDomainSetBin(std::span<const std::uint8_t>& in);

// A missing set answers false.
inline bool SetHas(const DomainSetPtr& s, std::string_view domain) { return s != nullptr && s->Has(domain); }

class DomainSetBuilder {
 public:
  Status Insert(std::string_view domain);
  void Reset() { keys_.clear(); }
  // Hands the collected texts to the build step and empties the builder.
  DomainSetPtr Build();
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
};

}  // namespace bk::component::trie
