/*
 * Stores JSON values as binary files: a 13-byte header, then MessagePack bytes XORed with a
 * generated key stream. Encoding picks eight random bytes, keeps them in the header and mixes them
 * into the generator's seed; decoding reads them back and applies the same mask again to undo it.
 * Files are written to a temporary name and renamed into place. The generator's exact output is
 * part of the file format, so any change to it makes existing files unreadable.
 */
#include "core/store_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bk::core {

namespace {

constexpr char kMagic[4] = {'T', 'V', 'S', 'T'};
constexpr std::uint8_t kVersion = 1;
// Four magic bytes, one version byte and eight random bytes; the payload starts right after.
constexpr std::size_t kHeader = 13;

// The fixed mask seed. Only ever combined with a file's random bytes.
constexpr std::array<std::uint8_t, 32> kMaskSeed = {
    0x54, 0x6f, 0x6c, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x73, 0x74, 0x6f, 0x72, 0x65, 0x2d, 0x76, 0x31,
    0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15, 0xf3, 0x9c, 0xc0, 0x60, 0x5c, 0xed, 0xc8, 0x34};

// n must stay between 1 and 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
inline std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void qr(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b, d ^= a, d = rotl(d, 16);
  c += d, b ^= c, b = rotl(b, 12);
  a += b, d ^= a, d = rotl(d, 8);
  c += d, b ^= c, b = rotl(b, 7);
}

// Four ChaCha8 blocks with counters counter..counter+3, stored interleaved:
// word j of block i at 32-bit position j*4+i. Only the key words get the
// input added back, as the construction says.
void block(const std::array<std::uint64_t, 4>& seed, std::array<std::uint64_t, 32>& out, std::uint32_t counter) {
  std::uint32_t key[8];
  for (int k = 0; k < 4; ++k) {
    key[2 * k] = static_cast<std::uint32_t>(seed[k]);
    key[2 * k + 1] = static_cast<std::uint32_t>(seed[k] >> 32);
  }
  std::uint32_t words[64];
  for (int i = 0; i < 4; ++i) {
    std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1], key[2], key[3],
                           key[4],     key[5],     key[6],     key[7],     counter + static_cast<std::uint32_t>(i),
                           0,          0,          0};
    // Each pass does four column and four diagonal quarter rounds, so four passes make the eight
    // rounds.
    for (int r = 0; r < 4; ++r) {
      qr(x[0], x[4], x[8], x[12]);
      qr(x[1], x[5], x[9], x[13]);
      qr(x[2], x[6], x[10], x[14]);
      qr(x[3], x[7], x[11], x[15]);
      qr(x[0], x[5], x[10], x[15]);
      qr(x[1], x[6], x[11], x[12]);
      qr(x[2], x[7], x[8], x[13]);
      qr(x[3], x[4], x[9], x[14]);
    }
    for (int j = 0; j < 16; ++j) {
      std::uint32_t v = x[j];
      if (j >= 4 && j < 12) v += key[j - 4];
      // Interleaving puts the same word of all four blocks side by side, so out[0] below joins
      // word 0 of blocks 0 and 1, and out[1] that of blocks 2 and 3.
      words[j * 4 + i] = v;
    }
  }
  for (int k = 0; k < 32; ++k) {
    out[k] = static_cast<std::uint64_t>(words[2 * k]) | (static_cast<std::uint64_t>(words[2 * k + 1]) << 32);
  }
}

}  // namespace

ChaCha8Rand::ChaCha8Rand(const std::array<std::uint8_t, 32>& seed) {
  for (int k = 0; k < 4; ++k) {
    std::uint64_t v = 0;
    // Assembles each seed word from its lowest byte up, whatever the byte order of the machine.
    for (int b = 7; b >= 0; --b) v = (v << 8) | seed[k * 8 + b];
    seed_[k] = v;
  }
  block(seed_, buf_, 0);
  c_ = 0;
  i_ = 0;
  n_ = 32;
}

// The counter runs 0, 4, 8, 12 and then starts over with a new seed. One seed thus yields 32 + 32
// + 32 + 28 = 124 values.
void ChaCha8Rand::refill() {
  constexpr std::uint32_t kCtrInc = 4, kCtrMax = 16, kReseed = 4;
  c_ += kCtrInc;
  if (c_ == kCtrMax) {
    // The last four words of the previous output become the next seed.
    for (std::uint32_t k = 0; k < kReseed; ++k) seed_[k] = buf_[32 - kReseed + k];
    c_ = 0;
  }
  block(seed_, buf_, c_);
  i_ = 0;
  n_ = 32;
  // The last four words of this batch are held back from callers because they become the next
  // seed.
  if (c_ == kCtrMax - kCtrInc) n_ = 32 - kReseed;
}

std::uint64_t ChaCha8Rand::next() {
  while (i_ >= n_) refill();
  return buf_[i_++ & 31];
}

// XOR is its own inverse, so the same call masks and unmasks, provided the random bytes are the
// same.
void storeMask(std::span<const std::uint8_t, 8> random, std::span<std::uint8_t> payload) {
  std::array<std::uint8_t, 32> seed = kMaskSeed;
  for (int i = 0; i < 8; ++i) seed[i] ^= random[i];
  ChaCha8Rand rng(seed);
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < payload.size(); ++k) {
    if (k % 8 == 0) word = rng.next();
    // Uses each word from its lowest byte up: payload byte 10 takes the second word shifted right
    // by 16.
    payload[k] ^= static_cast<std::uint8_t>(word >> (8 * (k % 8)));
  }
}

Result<std::string> encodeStore(const nlohmann::json& value) {
  std::vector<std::uint8_t> body;
  try {
    body = nlohmann::json::to_msgpack(value);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  std::string out(kHeader + body.size(), '\0');
  std::memcpy(out.data(), kMagic, 4);
  out[4] = static_cast<char>(kVersion);
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  // Fresh bytes per call, so encoding the same value twice normally gives different files.
  if (RAND_bytes(p + 5, 8) != 1) return Fail("random source failed");
  std::memcpy(p + kHeader, body.data(), body.size());
  // Only the payload is masked; the header stays readable because decoding needs its random bytes
  // first.
  storeMask(std::span<const std::uint8_t, 8>(p + 5, 8), {p + kHeader, body.size()});
  return out;
}

Status writeStoreBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    // Each missing ancestor gets mode 0700.
    std::filesystem::path built;
    for (const auto& part : target.parent_path()) {
      built /= part;
      // An ancestor that already exists is fine and keeps its mode. For "/a/b/f" this tries "/",
      // "/a" and "/a/b".
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
        return Failf("mkdir {}: {}", built.string(), std::strerror(errno));
      }
    }
  }
  // Same directory as the target, so the rename stays within one file system and swaps the file in
  // one step; until then readers see the old content.
  std::string tmp = path + ".tmp";
  // O_TRUNC clears a leftover from an interrupted write, and O_NOFOLLOW refuses a symbolic link at
  // the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved for the message.
      int e = errno;
      ::close(fd);
      return Failf("write {}: {}", tmp, std::strerror(e));
    }
    // write may take fewer bytes than asked, so the loop continues from the new offset.
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Failf("close {}: {}", tmp, std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Failf("rename {}: {}", path, std::strerror(errno));
  return Ok();
}

Status writeStoreFile(const std::string& path, const nlohmann::json& value) {
  BK_TRY(std::string bytes, encodeStore(value));
  return writeStoreBytes(path, bytes);
}

// Takes bytes by value because the payload is unmasked in place. On false, value keeps what it
// had.
bool decodeStore(std::string bytes, nlohmann::json& value) {
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, 4) != 0 ||
      static_cast<std::uint8_t>(bytes[4]) != kVersion) {
    return false;
  }
  auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
  storeMask(std::span<const std::uint8_t, 8>(p + 5, 8), {p + kHeader, bytes.size() - kHeader});
  try {
    // Strict parsing also rejects bytes left over after the value. A file of just 13 bytes has no
    // payload and fails here.
    value = nlohmann::json::from_msgpack(p + kHeader, p + bytes.size(), /*strict=*/true);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// A missing, unreadable or malformed file all return false, with no way to tell them apart.
bool readStoreFile(const std::string& path, nlohmann::json& value) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  return decodeStore(ss.str(), value);
}

}  // namespace bk::core
