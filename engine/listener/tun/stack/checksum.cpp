/*
 * Computes Internet checksums in two stages: ChecksumAdd gathers a wide sum over one or more
 * blocks, and ChecksumFinish folds and inverts it. PseudoHeaderSum supplies a starting sum to
 * which the transport header and payload are then added.
 */
#include "engine/listener/tun/stack/checksum.h"

#include <cstring>

namespace bk::tun::stack {

uint64_t ChecksumAdd(uint64_t sum, const void* data, std::size_t len) {
  auto* p = static_cast<const uint8_t*>(data);
  while (len >= 32) {
    uint64_t a, b, c, d;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&c, p + 16, 8);
    std::memcpy(&d, p + 24, 8);
    // Add 32-bit halves so the 64-bit accumulator cannot overflow.
    sum += (a & 0xffffffffu) + (a >> 32) + (b & 0xffffffffu) + (b >> 32) + (c & 0xffffffffu) + (c >> 32) +
           (d & 0xffffffffu) + (d >> 32);
    p += 32;
    len -= 32;
  }
  // Wider words are allowed because 65536 leaves remainder 1 modulo 65535, so folding later gives
  // the same result as adding 16-bit words.
  while (len >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len == 1) {
    // The missing byte counts as a zero after the last one, whatever the host's byte order.
    uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

// One fold can carry again: 0x1ffff becomes 0x10000, then 1, and the result is 0xfffe.
uint16_t ChecksumFinish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint16_t Checksum(const void* data, std::size_t len) { return ChecksumFinish(ChecksumAdd(0, data, len)); }

// Both addresses must be of the same family, as src alone picks the layout. The length is written
// high byte first to match packet bytes in memory: 16 bits for IPv4, 32 for IPv6.
uint64_t PseudoHeaderSum(const IpAddress& src, const IpAddress& dst, uint8_t protocol, uint32_t length) {
  uint64_t sum = ChecksumAdd(0, src.data(), src.Size());
  sum = ChecksumAdd(sum, dst.data(), dst.Size());
  uint8_t tail[8];
  if (src.Is4()) {
    tail[0] = 0;
    tail[1] = protocol;
    tail[2] = static_cast<uint8_t>(length >> 8);
    tail[3] = static_cast<uint8_t>(length);
    return ChecksumAdd(sum, tail, 4);
  }
  tail[0] = static_cast<uint8_t>(length >> 24);
  tail[1] = static_cast<uint8_t>(length >> 16);
  tail[2] = static_cast<uint8_t>(length >> 8);
  tail[3] = static_cast<uint8_t>(length);
  tail[4] = tail[5] = tail[6] = 0;
  tail[7] = protocol;
  return ChecksumAdd(sum, tail, 8);
}

}  // namespace bk::tun::stack
