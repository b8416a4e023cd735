// A user-space TCP/IP stack over one packet device. It terminates every TCP
// connection and UDP flow the device carries, whatever the destination, and
// hands them to its handler; it answers or forwards ICMP echoes.
//
// One instance per user (a TUN inbound, an overlay outbound). An instance
// and everything it hands out live on one executor and must be used there.
#pragma once

#include "engine/listener/tun/stack/packet_device.h"
#include "engine/listener/tun/stack/stack_options.h"
#include "engine/listener/tun/stack/tcp_conn.h"
#include "engine/listener/tun/stack/udp_flow.h"

#include <memory>

namespace bk::tun::stack {

class Stack {
 public:
  Stack(async::Executor ex, std::unique_ptr<PacketDevice> device, StackHandler& handler, StackOptions options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Starts reading the device.
  void Start();
  // Stops; open streams and flows fail with "use of closed network
  // connection". Idempotent.
  void Close();

  // Opens a TCP connection from local (this side's address; port 0 picks
  // one) to remote through the device. The stream's Source() is remote.
  async::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Endpoint local, Endpoint remote);
  // A UDP flow from local to remote; replies from remote arrive on it.
  Result<std::shared_ptr<UdpFlow>> OpenUdp(Endpoint local, Endpoint remote);

  StackStats Stats() const;
  // Handles one packet as if the device delivered it.
  void InjectPacket(std::span<const uint8_t> packet);

 private:
  std::shared_ptr<StackCore> core_;
};

}  // namespace bk::tun::stack
