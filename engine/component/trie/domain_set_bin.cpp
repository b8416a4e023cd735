#include "engine/component/trie/domain_set.h"

namespace bk::component::trie {

namespace {

void PutU64(std::string& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// Big-endian reads from the front of a span; a short input gives EOF when
// nothing was left and unexpected EOF when part of the value was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t>& in) : in_(in) {}
  Status need(std::size_t n) const {
    if (in_.size() >= n) return Ok();
    return Fail(in_.empty() ? ErrEOF() : ErrUnexpectedEOF());
  }
  Result<std::uint64_t> u64() {
    BK_CHECK(need(8));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[i];
    in_ = in_.subspan(8);
    return v;
  }
  Result<std::uint8_t> u8() {
    BK_CHECK(need(1));
    std::uint8_t v = in_[0];
    in_ = in_.subspan(1);
    return v;
  }
  std::size_t left() const { return in_.size(); }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = in_.first(n);
    in_ = in_.subspan(n);
    return s;
  }

 private:
  std::span<const std::uint8_t>& in_;
};

const Error& ErrLength() {
  static const Error e("length is invalid");
  return e;
}

// Reads a count, refusing zero, negative values and counts of more items
// than the bytes left could hold.
Result<std::size_t> ReadCount(Reader& r, std::size_t item_size) {
  BK_TRY(std::uint64_t raw, r.u64());
  auto count = static_cast<std::int64_t>(raw);
  if (count <= 0) return Fail(ErrLength());
  if (static_cast<std::uint64_t>(count) > r.left() / item_size) {
    // Each array is read whole: nothing left is EOF, part of it unexpected EOF.
    return Fail(r.left() == 0 ? ErrEOF() : ErrUnexpectedEOF());
  }
  return static_cast<std::size_t>(count);
}

Result<std::vector<std::uint64_t>> ReadWords(Reader& r) {
  BK_TRY(std::size_t n, ReadCount(r, 8));
  std::vector<std::uint64_t> words(n);
  for (auto& w : words) {
    BK_TRY(w, r.u64());
  }
  return words;
}

}  // namespace

void DomainSet::WriteBin(std::string& out) const {
  out.push_back(1);
  PutU64(out, leaves_.size());
  for (auto w : leaves_) PutU64(out, w);
  PutU64(out, labelBitmap_.size());
  for (auto w : labelBitmap_) PutU64(out, w);
  PutU64(out, labels_.size());
  out.append(reinterpret_cast<const char*>(labels_.data()), labels_.size());
}

Status DomainSet::check() const {
  static const Error malformed("domain set is malformed");
  // The meaningful part of the bitmap ends at its last 1 bit; it must hold
  // one 0 bit per label and one 1 bit per node (labels + 1 nodes).
  if (ones_ == 0 || ones_ != labels_.size() + 1) return Fail(malformed);
  const std::uint64_t end = select(ones_ - 1) + 1;
  if (end - ones_ != labels_.size()) return Fail(malformed);
  // Level order: every edge of node k leads to a node above k, so walks
  // only move forward and the shape is a tree.
  for (std::uint64_t k = 0; k < ones_; ++k) {
    std::uint64_t start = nodeStart(k);
    if (!bit(start) && start - k + 1 <= k) return Fail(malformed);
  }
  return Ok();
}

Result<DomainSetPtr> ReadDomainSetBin(std::span<const std::uint8_t>& in) {
  Reader r(in);
  BK_TRY(std::uint8_t version, r.u8());
  if (version != 1) return Fail("version is invalid");
  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  BK_TRY(set->leaves_, ReadWords(r));
  BK_TRY(set->labelBitmap_, ReadWords(r));
  BK_TRY(std::size_t n, ReadCount(r, 1));
  auto bytes = r.take(n);
  set->labels_.assign(bytes.begin(), bytes.end());
  set->init();
  BK_CHECK(set->check());
  return DomainSetPtr(set);
}

}  // namespace bk::component::trie
