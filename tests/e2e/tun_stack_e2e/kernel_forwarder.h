// A tiny handler for end-to-end tests and benchmarks: it connects every
// connection and flow the stack terminates to the same port on the
// kernel's loopback, so real clients and servers talk through the stack.
#pragma once

#include "engine/listener/tun/stack/stack.h"

#include <atomic>
#include <string>

namespace bk::tun::stack::testing {

class KernelForwarder : public StackHandler {
 public:
  explicit KernelForwarder(async::Executor ex, std::string target = "127.0.0.1") : ex_(ex), target_(target) {}

  void NewConnection(std::shared_ptr<TcpStream> stream) override;
  void NewPacketFlow(std::shared_ptr<UdpFlow> flow) override;

  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> flows{0};

 private:
  async::Executor ex_;
  std::string target_;
};

// Opens the TUN device name in the calling thread's network namespace.
Result<std::unique_ptr<PacketDevice>> OpenTunDevice(async::Executor ex, const std::string& name,
                                                    bool checksum_offload = false);

}  // namespace bk::tun::stack::testing
