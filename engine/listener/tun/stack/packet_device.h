// The device a stack reads whole IP packets from and writes them to: a TUN
// descriptor in production, one end of a packet socketpair in tests.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/errors/error.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace bk::tun::stack {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Reads one packet without waiting; 0 when none is queued.
  virtual Result<std::size_t> TryRead(std::span<uint8_t> buf) = 0;
  // Writes one packet without waiting; false when the device is full.
  virtual Result<bool> TryWrite(std::span<const uint8_t> packet) = 0;
  virtual async::awaitable<Status> WaitReadable() = 0;
  virtual async::awaitable<Status> WaitWritable() = 0;
  // Ends pending waits; later operations fail.
  virtual void Close() = 0;
  // The device vouched for the checksums of the packet last read.
  virtual bool LastChecksumVerified() const { return false; }

  // Waits for and reads one packet.
  async::awaitable<Result<std::size_t>> ReadPacket(std::span<uint8_t> buf);
};

// A device over a non-blocking packet descriptor that it owns. With
// vnet_hdr every packet carries the 10-byte virtio header of a TUN opened
// with checksum offload: the kernel may then hand over packets whose
// checksum it left to us (completed here) or already checked.
class FdPacketDevice : public PacketDevice {
 public:
  FdPacketDevice(async::Executor ex, int fd, bool vnet_hdr = false);
  ~FdPacketDevice() override;

  Result<std::size_t> TryRead(std::span<uint8_t> buf) override;
  Result<bool> TryWrite(std::span<const uint8_t> packet) override;
  async::awaitable<Status> WaitReadable() override;
  async::awaitable<Status> WaitWritable() override;
  void Close() override;
  bool LastChecksumVerified() const override { return verified_; }

 private:
  boost::asio::posix::stream_descriptor fd_;
  bool vnet_hdr_;
  bool verified_ = false;
};

// A connected pair: the device for the stack and the peer descriptor for
// the test that plays the other hosts (SOCK_SEQPACKET keeps packet edges).
Result<std::pair<std::unique_ptr<FdPacketDevice>, int>> MakeSocketPairDevice(async::Executor ex);

// Opens (creating when needed) the TUN interface name, without packet
// information headers. The descriptor is non-blocking; *actual receives the
// kernel's name for it. checksum_offload adds the virtio header (give the
// descriptor to FdPacketDevice with vnet_hdr set) and lets the kernel skip
// checksums of the packets it sends us.
Result<int> OpenTun(const std::string& name, std::string* actual = nullptr, bool checksum_offload = false);

}  // namespace bk::tun::stack
