// The kernel's virtio_net_hdr (its own header is not valid C++), in host
// order: what a TUN device with IFF_VNET_HDR puts before every packet.
#pragma once

#include <cstdint>

namespace bk::tun::stack {

struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);

// flags: the checksum is partial and must be completed / already verified.
constexpr std::uint8_t kVnetNeedsChecksum = 1;
constexpr std::uint8_t kVnetDataValid = 2;

}  // namespace bk::tun::stack
