// The "system" stack: the kernel's own TCP terminates the TUN's TCP
// connections behind the address translation of tcp_nat.h and a local
// listener; UDP and ICMP are taken from the packets by the user-space
// stack, which runs on the same device with its TCP turned off.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/net/conn.h"
#include "engine/component/cidr/prefix.h"
#include "engine/listener/tun/stack/stack.h"
#include "engine/listener/tun/tcp_nat.h"

#include <memory>
#include <optional>
#include <vector>

namespace bk::listener::tun {

// Receives the TCP connections the kernel accepted for TUN clients.
class TcpConnHandler {
 public:
  virtual ~TcpConnHandler() = default;
  virtual void NewTcpConnection(net::ConnPtr conn, const NatFlow& flow) = 0;
};

struct SystemStackOptions {
  // The device's first prefix of each family, if any: its address is the
  // listener's, the next one stands for the clients.
  std::optional<component::cidr::Prefix> inet4;
  std::optional<component::cidr::Prefix> inet6;
  ::bk::tun::stack::StackOptions stack;
};

class SystemStack {
 public:
  // fd is taken over (closed by Close).
  static Result<std::unique_ptr<SystemStack>> Create(async::Executor ex, int fd, bool vnet_hdr,
                                                     SystemStackOptions options, TcpConnHandler& tcp,
                                                     ::bk::tun::stack::StackHandler& other);
  ~SystemStack();
  SystemStack(const SystemStack&) = delete;
  SystemStack& operator=(const SystemStack&) = delete;

  // Starts reading the device and accepting.
  Status Start();
  // Stops both; idempotent. Must not run on the stack's executor while it
  // is inside a handler call.
  void Close();

  // Writes one whole IP packet into the device (from any thread).
  void WritePacket(std::vector<uint8_t> packet);
  // The same as a function that stays safe to call after Close.
  std::function<void(std::vector<uint8_t>)> Writer() const;
  async::Executor GetExecutor() const { return ex_; }
  // An offloading device's descriptor (internal).
  struct RawDevice;

  // The user-space stack's counters, read on its executor.
  ::bk::tun::stack::StackStats Stats() const;

 private:
  struct Family;
  explicit SystemStack(async::Executor ex);
  void OnOtherPacket(std::span<const uint8_t> packet);
  static async::awaitable<void> AcceptLoop(SystemStack* self, Family* fam);
  // With the virtio header: TCP, large segments included, is translated
  // here with its offload header kept; the rest goes to the stack.
  static async::awaitable<void> OffloadReadLoop(SystemStack* self);
  Family* FamilyFor(uint8_t version);

  async::Executor ex_;
  std::shared_ptr<::bk::tun::stack::FdPacketDevice> device_;
  std::shared_ptr<RawDevice> raw_;
  std::unique_ptr<::bk::tun::stack::Stack> stack_;
  std::vector<std::unique_ptr<Family>> families_;
  TcpConnHandler* tcp_ = nullptr;
  std::vector<uint8_t> scratch_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace bk::listener::tun
