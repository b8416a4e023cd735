// The Internet one's-complement checksum (RFC 1071), summed in memory order
// so no byte swapping happens on the hot path.
#pragma once

#include "engine/listener/tun/stack/address.h"

#include <cstddef>
#include <cstdint>

namespace bk::tun::stack {

// Adds bytes to a running 64-bit sum. Odd lengths are only allowed for the
// last block of a checksum.
uint64_t ChecksumAdd(uint64_t sum, const void* data, std::size_t len);
// Folds and complements; the result is in memory order, store it with memcpy.
uint16_t ChecksumFinish(uint64_t sum);
uint16_t Checksum(const void* data, std::size_t len);
// The pseudo-header sum of TCP, UDP and ICMPv6.
uint64_t PseudoHeaderSum(const IpAddress& src, const IpAddress& dst, uint8_t protocol, uint32_t length);

}  // namespace bk::tun::stack
