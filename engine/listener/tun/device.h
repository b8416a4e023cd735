// The TUN device: created on /dev/net/tun or adopted from an open
// descriptor, with its MTU, addresses and link state set through netlink.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/component/cidr/prefix.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bk::listener::tun {

struct DeviceOptions {
  std::string name;
  std::vector<component::cidr::Prefix> inet4_address;
  std::vector<component::cidr::Prefix> inet6_address;
  uint32_t mtu = 9000;
  // Asks for the virtio header with checksum offload when the kernel
  // offers it; the device works without it when it does not.
  bool gso = false;
  int file_descriptor = 0;  // > 0: adopt this open descriptor
};

class Device {
 public:
  // Creates (or adopts) the device, sets MTU and addresses and brings the
  // link up. An adopted descriptor is owned from here on, also on failure.
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  // The descriptor, -1 once released or closed.
  int Fd() const { return fd_; }
  // Packets carry the 10-byte virtio header.
  bool VnetHdr() const { return vnet_hdr_; }
  const DeviceOptions& Options() const { return options_; }
  // Hands the descriptor to a packet reader that closes it.
  int ReleaseFd();
  void Close();

 private:
  Device() = default;
  DeviceOptions options_;
  std::string name_;
  int index_ = 0;
  int fd_ = -1;
  bool vnet_hdr_ = false;
};

// The name of the TUN device behind a descriptor (TUNGETIFF).
Result<std::string> GetTunnelName(int fd);

}  // namespace bk::listener::tun
