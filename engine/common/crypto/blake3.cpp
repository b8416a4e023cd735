/*
 * Hashes input incrementally as a binary tree of 1024-byte chunks, each made of 64-byte blocks.
 * Update fills chunk_ and, once a chunk is full and more data comes, hands its chaining value to
 * PushCv, which keeps the roots of finished subtrees on stack_. Finalize works on copies: it
 * closes the current chunk, folds the stack into it and expands the root to the length asked for.
 * The plain, keyed and derive modes differ only in the key words and flags given to the private
 * constructor.
 */
#include "engine/common/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace bk::crypto {
namespace {

// Doubles as the key for plain hashing and for the context pass of DeriveKey, and fills state
// words 8 to 11 in every compression.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
// Each flag is a separate bit, so flags combine with OR, and a node's role changes its output.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                   kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The full 16-word compression output.
void Compress(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
              uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3], static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32), block_len, flags};
  // Each round mixes the four columns, then the four diagonals, and uses all 16 message words
  // once.
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // Words are permuted between rounds, so six times for seven rounds. The copy p is needed
    // because writing in place would overwrite words still to be read.
    if (r < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  // The first eight words are the chaining value; the other eight matter only for root output.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void CompressCv(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter, uint32_t flags) {
  // The local buffer lets cv be both input and result.
  uint32_t out[16];
  Compress(cv, block, block_len, counter, flags, out);
  std::memcpy(cv, out, 32);
}

// What the root (or any node) would output: enough to finish either as a
// chaining value or as root output.
struct Output {
  uint32_t cv[8];
  uint8_t block[64];
  uint64_t counter;
  uint8_t block_len;
  uint32_t flags;
};

// The children fill the 64-byte block with 32 bytes each, so their order affects the hash. A
// parent starts from the key words and uses counter 0, whatever its place in the tree.
Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Output o;
  std::memcpy(o.cv, key, 32);
  for (int i = 0; i < 8; ++i) Store32(o.block + 4 * i, left[i]);
  for (int i = 0; i < 8; ++i) Store32(o.block + 32 + 4 * i, right[i]);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

void ChainingValue(const Output& o, uint32_t cv[8]) {
  std::memcpy(cv, o.cv, 32);
  CompressCv(cv, o.block, o.block_len, o.counter, o.flags);
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

std::optional<Blake3> Blake3::Keyed(ByteView key) {
  if (key.size() != kKeySize) return std::nullopt;
  uint32_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = Load32(key.data() + 4 * i);
  Blake3 h(k, kKeyedHash);
  Wipe(k, sizeof k);
  return h;
}

Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  ResetChunk(0);
}

Blake3::~Blake3() {
  Wipe(key_, sizeof key_);
  Wipe(&chunk_, sizeof chunk_);
  Wipe(stack_, sizeof stack_);
}

// Works in two passes: the context is hashed under its own flag, and that digest becomes the key
// of the returned hasher. The caller then feeds the key material through Update.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.Update(AsBytes(context));
  std::array<uint8_t, 32> ck = ctx.Final();
  uint32_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = Load32(ck.data() + 4 * i);
  Blake3 h(k, kDeriveKeyMaterial);
  Wipe(k, sizeof k);
  Wipe(ck.data(), ck.size());
  return h;
}

void Blake3::ResetChunk(uint64_t counter) {
  // A new chunk starts from the key, not from the previous chunk's result; only the counter
  // records its position.
  std::memcpy(chunk_.cv, key_, 32);
  chunk_.counter = counter;
  // Zeros serve as padding when the last block is short; block_len tells padding from real zero
  // bytes.
  std::memset(chunk_.block, 0, sizeof chunk_.block);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
  chunk_.flags = flags_;
}

// total_chunks includes the chunk being added, so it is at least 1 and the loop ends. With total 4
// (binary 100) the new value merges with two stack entries and one remains; with total 3 nothing
// merges and the stack holds two.
void Blake3::PushCv(const uint32_t cv[8], uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  uint32_t cur[8];
  std::memcpy(cur, cv, 32);
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    // The stacked value covers earlier input, so it must be the left child.
    Output o = ParentOutput(stack_[stack_len_], cur, key_, flags_);
    ChainingValue(o, cur);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_++], cur, 32);
}

void Blake3::Update(ByteView data) {
  size_t i = 0;
  while (i < data.size()) {
    // A full last block stays buffered, as in 15 * 64 + 64 = 1024, until more input arrives. Only
    // then is it known not to be the end of the message, which needs different flags.
    size_t chunk_bytes = size_t{chunk_.blocks_compressed} * kBlockLen + chunk_.block_len;
    if (chunk_bytes == kChunkLen) {
      // The chunk is full and more input follows: finish it as a non-root.
      Output o;
      std::memcpy(o.cv, chunk_.cv, 32);
      std::memcpy(o.block, chunk_.block, 64);
      o.counter = chunk_.counter;
      o.block_len = chunk_.block_len;
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      uint32_t cv[8];
      ChainingValue(o, cv);
      uint64_t total = chunk_.counter + 1;
      PushCv(cv, total);
      ResetChunk(total);
      // This pass consumed no input; the next one fills the fresh chunk.
      continue;
    }
    if (chunk_.block_len == kBlockLen) {
      uint32_t f = chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      CompressCv(chunk_.cv, chunk_.block, kBlockLen, chunk_.counter, f);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      std::memset(chunk_.block, 0, sizeof chunk_.block);
    }
    size_t take = std::min(kBlockLen - chunk_.block_len, data.size() - i);
    std::memcpy(chunk_.block + chunk_.block_len, data.data() + i, take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    i += take;
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  Output o;
  std::memcpy(o.cv, chunk_.cv, 32);
  std::memcpy(o.block, chunk_.block, 64);
  o.counter = chunk_.counter;
  o.block_len = chunk_.block_len;
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  // The top entry is the nearest left neighbour, so folding runs from the top down. For 3072 bytes
  // the first two chunks are already merged on the stack and one step makes the root; with an
  // empty stack the chunk itself is the root.
  for (int i = stack_len_ - 1; i >= 0; --i) {
    uint32_t cv[8];
    ChainingValue(o, cv);
    o = ParentOutput(stack_[i], cv, key_, flags_);
  }
  // Root output: counter runs over the 64-byte output blocks.
  uint64_t block_counter = 0;
  size_t done = 0;
  while (done < out.size()) {
    uint32_t words[16];
    // The root flag is set only here, and the block counter replaces o.counter. A 100-byte output
    // takes 64 bytes from counter 0 and 36 from counter 1.
    Compress(o.cv, o.block, o.block_len, block_counter++, o.flags | kRoot, words);
    uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) Store32(bytes + 4 * i, words[i]);
    size_t n = std::min<size_t>(64, out.size() - done);
    std::memcpy(out.data() + done, bytes, n);
    done += n;
  }
}

std::array<uint8_t, 32> Blake3::Final() const {
  std::array<uint8_t, 32> out;
  Finalize(out);
  return out;
}

std::array<uint8_t, 32> Blake3::Hash(ByteView data) {
  Blake3 h;
  h.Update(data);
  return h.Final();
}

std::optional<std::array<uint8_t, 32>> Blake3::KeyedHash(ByteView key, ByteView data) {
  auto h = Keyed(key);
  if (!h) return std::nullopt;
  h->Update(data);
  return h->Final();
}

Bytes Blake3::DeriveKey(std::string_view context, ByteView material, size_t out_len) {
  Blake3 h = DeriveKey(context);
  h.Update(material);
  Bytes out(out_len);
  h.Finalize(out);
  return out;
}

}  // namespace bk::crypto
