/*
 * Collects patterns of all kinds and answers whether a name matches one. AddPattern sends exact
 * and domain patterns to ruleMap_, keywords to the automaton, and the rest to otherMatchers_.
 * Build, run once after the last AddPattern, moves the ruleMap_ keys into a two-level hash table
 * and empties the map. Match tries the table first, then the automaton, then the other matchers in
 * the order they were added.
 */
#include "engine/component/geodata/strmatcher/mph_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bk::component::geodata::strmatcher {

namespace {

constexpr std::uint64_t m1 = 0xea38ec9079f01541ULL;
constexpr std::uint64_t m2 = 0x2723a30d96da1399ULL;
constexpr std::uint64_t m3 = 0x83cf8eadf876d2d7ULL;
constexpr std::uint64_t m4 = 0xdbcfc27b643df693ULL;

std::uint64_t Read8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}
std::uint64_t Read4(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t Mix(std::uint64_t x, std::uint64_t a, std::uint64_t b) { return std::rotl(x * a, 31) * b; }

// Gives a power of two, so size - 1 works as a bit mask. From 2 up it is strictly larger than v: 4
// gives 8, and 5 gives 8 too.
std::uint32_t NextPow(std::uint64_t v) {
  if (v <= 1) return 1;
  return std::uint32_t{1} << std::bit_width(v);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

std::uint32_t RollingHash(std::string_view s) {
  std::uint32_t h = 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it) h = h * kPrimeRK + static_cast<unsigned char>(*it);
  return h;
}

std::uint64_t memhashFallback(std::string_view str, std::uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(str.data());
  std::size_t n = str.size();
  std::uint64_t h = seed + n;
  if (n > 32) {
    std::uint64_t a = h, b = seed, c = seed, d = seed;
    // Leaves 0 to 31 bytes for the branches below; a string of exactly 32 skips this block and
    // uses the last branch.
    while (n >= 32) {
      a = Mix(a ^ Read8(p), m1, m2);
      b = Mix(b ^ Read8(p + 8), m2, m3);
      c = Mix(c ^ Read8(p + 16), m3, m4);
      d = Mix(d ^ Read8(p + 24), m4, m1);
      p += 32;
      n -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  if (n == 0) {
  } else if (n < 4) {
    h ^= std::uint64_t{p[0]};
    // For lengths 1 and 2 some of these three reads hit the same byte, which keeps them in bounds
    // without a branch per length.
    h ^= std::uint64_t{p[n / 2]} << 8;
    h ^= std::uint64_t{p[n - 1]} << 16;
    h = Mix(h, m1, m2);
  } else if (n <= 8) {
    h ^= Read4(p);
    // The two reads overlap below 8 bytes: with n = 5 they cover bytes 0-3 and 1-4.
    h ^= Read4(p + n - 4) << 32;
    h = Mix(h, m1, m2);
  } else if (n <= 16) {
    h ^= Read8(p);
    h = Mix(h, m1, m2);
    h ^= Read8(p + n - 8);
    h = Mix(h, m1, m2);
  } else {
    h ^= Read8(p);
    h = Mix(h, m1, m2);
    h ^= Read8(p + 8);
    h = Mix(h, m1, m2);
    h ^= Read8(p + n - 16);
    h = Mix(h, m1, m2);
    h ^= Read8(p + n - 8);
    h = Mix(h, m1, m2);
  }
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

Result<std::uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr: {
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      if (!ac_->Add(pattern)) {
        // The automaton covers bytes below 127 only.
        BK_TRY(auto m, New(Type::Substr, pattern));
        // This matcher compares bytes as they are, without the automaton's case folding.
        otherMatchers_.push_back({std::move(m), count_});
      }
      break;
    }
    case Type::Regex: {
      BK_TRY(auto m, New(Type::Regex, pattern));
      otherMatchers_.push_back({std::move(m), count_});
      break;
    }
    case Type::Full:
    case Type::Domain: {
      std::string lower = ToLower(pattern);
      const std::uint32_t h = RollingHash(lower);
      // A domain needs two keys, ".example.com" for subdomains and "example.com" for the name
      // itself. The hash runs from last byte to first, so the leading dot is one more step on h.
      if (type == Type::Domain) ruleMap_["." + lower] = h * kPrimeRK + '.';
      ruleMap_[std::move(lower)] = h;
      break;
    }
    default:
      std::fputs("Unknown type\n", stderr);
      std::abort();
  }
  // Nothing changes count_, so every pattern gets id 1.
  return count_;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Keeps rules_ from being empty, since Lookup always reads an entry of it once the tables exist.
  if (ruleMap_.empty()) ruleMap_["empty___"] = RollingHash("empty___");
  const std::size_t keys = ruleMap_.size();
  // With 5000 keys, level0_ gets 2048 entries and level1_ gets 8192.
  level0_.assign(NextPow(keys / 4), 0);
  level0Mask_ = static_cast<std::uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow(keys), 0);
  level1Mask_ = static_cast<std::uint32_t>(level1_.size() - 1);

  std::vector<std::vector<std::uint32_t>> buckets(level0_.size());
  rules_.reserve(keys);
  for (auto& [key, hash] : ruleMap_) {
    buckets[hash & level0Mask_].push_back(static_cast<std::uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  ruleMap_.clear();

  struct indexBucket {
    std::uint32_t h;
    std::vector<std::uint32_t> vals;
  };
  std::vector<indexBucket> order;
  for (std::uint32_t i = 0; i < buckets.size(); ++i) {
    if (!buckets[i].empty()) order.push_back({i, std::move(buckets[i])});
  }
  // Large buckets are the hardest to place, so they go first while most slots are free.
  std::stable_sort(order.begin(), order.end(),
                   [](const indexBucket& a, const indexBucket& b) { return a.vals.size() > b.vals.size(); });

  std::vector<bool> occ(level1_.size(), false);
  std::vector<std::uint32_t> taken;
  for (const auto& bucket : order) {
    // Tries seeds from 0 until every key of the bucket has its own free slot. Slots are marked at
    // once, so two keys of the same bucket also collide.
    for (std::uint32_t seed = 0;; ++seed) {
      taken.clear();
      bool ok = true;
      for (std::uint32_t idx : bucket.vals) {
        const std::uint32_t slot = static_cast<std::uint32_t>(memhashFallback(rules_[idx], seed)) & level1Mask_;
        if (occ[slot]) {
          ok = false;
          break;
        }
        occ[slot] = true;
        level1_[slot] = idx;
        taken.push_back(slot);
      }
      if (ok) {
        level0_[bucket.h] = seed;
        break;
      }
      // Only occ needs undoing. Indexes left in level1_ are still valid for rules_, and Lookup
      // compares the text anyway.
      for (std::uint32_t s : taken) occ[s] = false;
    }
  }
}

// The hash must be RollingHash of text, since it selects the seed. An unknown text still lands on
// some key, so the final comparison decides. Before Build the answer is false.
bool MphMatcherGroup::Lookup(std::uint32_t hash, std::string_view text) const {
  if (level0_.empty()) return false;
  const std::uint32_t seed = level0_[hash & level0Mask_];
  const std::uint32_t idx = level1_[static_cast<std::uint32_t>(memhashFallback(text, seed)) & level1Mask_];
  return rules_[idx] == text;
}

std::vector<std::uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  std::uint32_t h = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    h = h * kPrimeRK + static_cast<unsigned char>(name[i]);
    // Here h equals RollingHash(name.substr(i)), so each suffix costs no rehash. For
    // "a.example.com" the walk tries ".com", then ".example.com".
    if (name[i] == '.' && Lookup(h, name.substr(i))) return {1};
  }
  if (Lookup(h, name)) return {1};
  if (ac_ && ac_->Match(name)) return {1};
  for (const auto& o : otherMatchers_) {
    if (o.m->Match(name)) return {o.id};
  }
  return {};
}

}  // namespace bk::component::geodata::strmatcher
